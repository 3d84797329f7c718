#include "brindle/internal/http/admission.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindle::integratedServer {
namespace {

namespace asio = boost::asio;
using asio::ip::address;

// The soft limit on open files; a large number when there is none.
size_t openFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
    return static_cast<size_t>(limit.rlim_cur);
}

// The descriptor reserve, never more than half of the limit.
size_t reserveOf(const HubSettings& s) { return std::min(s.descriptorReserve, openFilesLimit() / 2); }

size_t maxConnectionsOf(const HubSettings& s) {
    if (s.maxConnections > 0) return s.maxConnections;
    return std::max<size_t>(openFilesLimit() - reserveOf(s), 1);
}

// One count of a map down, the entry gone at zero.
void decrement(std::unordered_map<address, size_t>& counts, const address& a) {
    auto it = counts.find(a);
    if (it == counts.end()) return;
    if (--it->second == 0) counts.erase(it);
}

size_t countOf(const std::unordered_map<address, size_t>& counts, const address& a) {
    auto it = counts.find(a);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string_view RefusalName(Refusal refusal) noexcept {
    switch (refusal) {
        case Refusal::MaxConnections: return "max_connections";
        case Refusal::PerAddress: return "per_address";
        case Refusal::Reserve: break;
    }
    return "reserve";
}

// A connection waiting for a handshake slot: its timer ends at its deadline, or
// earlier when a slot is handed to it (granted, under the limits' lock).
struct ConnectionLimits::Waiter {
    Waiter(address a, asio::any_io_executor exec, std::chrono::steady_clock::time_point deadline)
        : peer(std::move(a)), timer(std::move(exec), deadline) {}
    address peer;
    asio::steady_timer timer;  // its connection's io thread only
    bool granted = false;
};

ConnectionTicket::ConnectionTicket(ConnectionLimits& limits, address a, bool reserve)
    : limits_(limits), address_(std::move(a)), reserve_(reserve) {}

ConnectionTicket::~ConnectionTicket() { limits_.release(*this, unidentified_, handshaking_); }

void ConnectionTicket::Identified() noexcept {
    {
        std::lock_guard lock(mu_);
        if (!std::exchange(unidentified_, false)) return;
    }
    limits_.leaveUnidentified(address_);
}

void ConnectionTicket::CountReserveRefusal() { limits_.CountRefusal(Refusal::Reserve); }

asio::awaitable<bool> ConnectionTicket::AwaitHandshakeSlot(std::chrono::steady_clock::time_point deadline) {
    auto waiter = limits_.enqueue(address_, co_await asio::this_coro::executor, deadline);
    if (waiter) {
        co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!limits_.settle(waiter)) co_return false;
    }
    std::lock_guard lock(mu_);
    handshaking_ = true;
    co_return true;
}

void ConnectionTicket::HandshakeDone() noexcept {
    {
        std::lock_guard lock(mu_);
        if (!std::exchange(handshaking_, false)) return;
    }
    limits_.leaveHandshake(address_);
}

ConnectionLimits::ConnectionLimits(const HubSettings& settings)
    : settings_(settings),
      maxConnections_(maxConnectionsOf(settings)),
      // Half of the reserve for the suite's HTTP calls; the rest stays for the logs,
      // the back-end requests, the cluster's Redis and the monitoring port.
      reserveConnections_(reserveOf(settings) / 2) {}

ConnectionLimits::Admitted ConnectionLimits::Admit(const address& a, bool mayUseReserve) {
    std::lock_guard lock(mu_);
    const bool full = open_ - reserve_ >= maxConnections_;
    if (full && !(mayUseReserve && reserve_ < reserveConnections_)) {
        ++refused_[static_cast<size_t>(Refusal::MaxConnections)];
        return {nullptr, Refusal::MaxConnections};
    }
    const size_t perAddress = settings_.maxUnidentifiedPerAddress;
    if (!mayUseReserve && perAddress > 0 && countOf(unidentifiedBy_, a) >= perAddress) {
        ++refused_[static_cast<size_t>(Refusal::PerAddress)];
        return {nullptr, Refusal::PerAddress};
    }
    ++open_;
    if (full) ++reserve_;
    ++unidentified_;
    ++unidentifiedBy_[a];
    return {std::make_shared<ConnectionTicket>(*this, a, full), {}};
}

void ConnectionLimits::CountRefusal(Refusal refusal) {
    std::lock_guard lock(mu_);
    ++refused_[static_cast<size_t>(refusal)];
}

AdmissionStats ConnectionLimits::Stats() const {
    std::lock_guard lock(mu_);
    AdmissionStats s;
    s.open = open_;
    s.reserve = reserve_;
    s.unidentified = unidentified_;
    s.handshakes = handshakes_;
    s.handshakesPeak = handshakesPeak_;
    s.handshakesWaiting = waiting_.size();
    s.maxConnections = maxConnections_;
    s.refused = refused_;
    return s;
}

void ConnectionLimits::release(const ConnectionTicket& ticket, bool unidentified, bool handshaking) {
    if (handshaking) leaveHandshake(ticket.Address());
    std::lock_guard lock(mu_);
    --open_;
    if (ticket.InReserve()) --reserve_;
    if (unidentified) {
        --unidentified_;
        decrement(unidentifiedBy_, ticket.Address());
    }
}

void ConnectionLimits::leaveUnidentified(const address& a) {
    std::lock_guard lock(mu_);
    --unidentified_;
    decrement(unidentifiedBy_, a);
}

bool ConnectionLimits::handshakeFits(const address& a) const {
    if (settings_.maxHandshakes > 0 && handshakes_ >= settings_.maxHandshakes) return false;
    return settings_.maxHandshakesPerAddress == 0 || countOf(handshakesBy_, a) < settings_.maxHandshakesPerAddress;
}

void ConnectionLimits::takeHandshake(const address& a) {
    ++handshakes_;
    ++handshakesBy_[a];
    handshakesPeak_ = std::max(handshakesPeak_, handshakes_);
}

// The slot freed goes to the first waiter that it fits (an address at its own
// bound is passed over); its timer is ended on its own io thread.
void ConnectionLimits::leaveHandshake(const address& a) {
    std::lock_guard lock(mu_);
    --handshakes_;
    decrement(handshakesBy_, a);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return handshakeFits(w->peer); });
    if (it == waiting_.end()) return;
    auto waiter = std::move(*it);
    waiting_.erase(it);
    takeHandshake(waiter->peer);
    waiter->granted = true;
    auto exec = waiter->timer.get_executor();
    asio::post(exec, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
}

// A slot at once (nothing returned), or the waiter that waits for one.
std::shared_ptr<ConnectionLimits::Waiter> ConnectionLimits::enqueue(const address& a, asio::any_io_executor exec,
                                                                    std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (handshakeFits(a)) {
        takeHandshake(a);
        return nullptr;
    }
    auto waiter = std::make_shared<Waiter>(a, std::move(exec), deadline);
    waiting_.push_back(waiter);
    return waiter;
}

// After the wait: true when a slot was handed over, else the waiter leaves the queue.
bool ConnectionLimits::settle(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu_);
    if (waiter->granted) return true;
    std::erase(waiting_, waiter);
    return false;
}

}  // namespace brindle::integratedServer
