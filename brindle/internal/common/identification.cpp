/*
 * Closes connections whose identification wait runs out and keeps process-wide tallies of how
 * identifications ended. AwaitIdentification sets a timer on the session; when it fires, the
 * session's Identity decides whether the timeout still applies, and only then is it counted,
 * answered and closed.
 */
#include "brindle/internal/common/identification.hpp"

#include <array>

#include "brindle/internal/common/common.hpp"
#include "brindle/pkg/metrics/metrics.hpp"

namespace brindle::common {
namespace {

std::array<metrics::Counter, kIdentificationResults>& identificationCounts() {
    // Built on first use, which C++ makes thread-safe. The enum's value is the index, so
    // kIdentificationResults must grow with the enum.
    static std::array<metrics::Counter, kIdentificationResults> counts;
    return counts;
}

}  // namespace

void CountIdentification(IdentificationResult result) noexcept {
    identificationCounts()[static_cast<size_t>(result)].Add();
}

uint64_t Identifications(IdentificationResult result) noexcept {
    return identificationCounts()[static_cast<size_t>(result)].Value();
}

std::string_view IdentificationResultName(IdentificationResult result) noexcept {
    switch (result) {
        case IdentificationResult::Accepted: return "accepted";
        case IdentificationResult::Refused: return "refused";
        case IdentificationResult::Timeout: break;
    }
    return "timeout";
}

void AwaitIdentification(const SessionPtr& session, types::Message timeoutReply) {
    // The timer lives in the session itself, so it must not own the session. The
    // closing line is written even when the connection has gone meanwhile.
    std::weak_ptr<Session> weak = session;
    // Copied now, because the closing line needs it even after the session is gone.
    std::string remoteAddr = session->RemoteAddr();
    auto timer = session->AfterFunc(session->Identity().Wait(), [weak, remoteAddr, timeoutReply] {
        auto s = weak.lock();
        // A false from Expire ends the callback with no line, count or reply.
        if (s && !s->Identity().Expire()) return;
        OutputWebSocketLogf("Start connection closing. reason: [not auth] RemoteAddr: [{}]", remoteAddr);
        if (!s) return;
        CountIdentification(IdentificationResult::Timeout);
        // The reply has to be queued before the close.
        s->Write(timeoutReply);
        s->Close();
    });
    session->Identity().Arm(std::move(timer));
}

}  // namespace brindle::common
