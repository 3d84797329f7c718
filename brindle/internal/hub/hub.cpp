/*
 * Gives close causes their text names and gathers the hub's counters into one snapshot. Stats
 * walks the live connections under the hub's lock, then reads the atomic counters without it, so
 * the two parts can describe slightly different moments.
 */
#include "brindle/internal/hub/hub.hpp"

#include <algorithm>

namespace brindle::integratedServer {

std::string_view CloseCauseName(CloseCause cause) noexcept {
    switch (cause) {
        case CloseCause::PeerClose: return "peer_close";
        case CloseCause::PongDeadline: return "pong_deadline";
        case CloseCause::WriteDeadline: return "write_deadline";
        case CloseCause::FailedWrite: return "write_failed";
        case CloseCause::MessageTooBig: return "message_too_big";
        case CloseCause::ProtocolError: return "protocol_error";
        case CloseCause::IdentificationTimeout: return "identification_timeout";
        case CloseCause::ServerStop: return "server_stop";
        case CloseCause::MessageRate: return "message_rate";
        // With no default label, a compiler that warns about unhandled enumerators can point out a
        // cause added without a name.
        case CloseCause::Other: break;
    }
    return "other";
}

HubStats Hub::Stats() const {
    HubStats stats;
    {
        // Unregister takes the same lock, so no pointer leaves live_ during the walk.
        // OutgoingBytes must not call back into a method that locks mu_, which is not recursive.
        std::lock_guard lock(mu_);
        stats.connections = live_.size();
        for (const auto* c : live_) {
            const size_t bytes = c->OutgoingBytes();
            stats.outgoingBytes += bytes;
            stats.largestOutgoing = std::max(stats.largestOutgoing, bytes);
        }
    }
    for (size_t i = 0; i < kMaxModules; ++i) {
        stats.live[i] = modules_[i].live.load(std::memory_order_relaxed);
        stats.messagesIn[i] = modules_[i].in.load(std::memory_order_relaxed);
        stats.messagesOut[i] = modules_[i].out.load(std::memory_order_relaxed);
    }
    for (size_t i = 0; i < kCloseCauses; ++i) stats.closes[i] = closes_[i].load(std::memory_order_relaxed);
    stats.drops = Drops();
    stats.acceptFailures = AcceptFailures();
    return stats;
}

}  // namespace brindle::integratedServer
