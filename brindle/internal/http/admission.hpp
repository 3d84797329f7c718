#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "brindle/internal/hub/hub.hpp"

// What peers may hold of the main listener before they have identified
// themselves: connections in all, connections per address still in the TLS
// handshake, the HTTP exchange or the WebSocket identification, and TLS
// handshakes under way. One object per server, shared by its io threads.
namespace brindle::integratedServer {

class ConnectionLimits;

// Why an accepted connection was closed at once, or an upgrade refused.
enum class Refusal : uint8_t {
    MaxConnections,  // maxConnections connections were open
    PerAddress,      // the address had maxUnidentifiedPerAddress connections not yet identified
    Reserve,         // a WebSocket upgrade on a connection admitted into the descriptor reserve
};
inline constexpr size_t kRefusals = 3;
// "max_connections", "per_address", "reserve".
std::string_view RefusalName(Refusal refusal) noexcept;

// One admitted connection's share of the counts, given back as its phases end
// and, whatever is left, when the ticket goes (with the connection's socket).
class ConnectionTicket {
public:
    ConnectionTicket(ConnectionLimits& limits, boost::asio::ip::address address, bool reserve);
    ~ConnectionTicket();
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

    const boost::asio::ip::address& Address() const noexcept { return address_; }
    // Admitted beyond maxConnections, into the reserve kept for the suite's HTTP calls.
    bool InReserve() const noexcept { return reserve_; }
    // The identification phase is over: the connection no longer counts against
    // its address. Safe from any thread; only the first call counts.
    void Identified() noexcept;
    // A WebSocket upgrade refused because the connection is in the reserve.
    void CountReserveRefusal();

    // A TLS handshake slot, taken before the handshake and given back after it.
    // False when the deadline passed first (the connection is then to be closed).
    boost::asio::awaitable<bool> AwaitHandshakeSlot(std::chrono::steady_clock::time_point deadline);
    void HandshakeDone() noexcept;

private:
    ConnectionLimits& limits_;
    const boost::asio::ip::address address_;
    const bool reserve_;
    std::mutex mu_;  // guards the two flags below; written by the io thread and the identification's thread
    bool unidentified_ = true;
    bool handshaking_ = false;
};

// What the limits have counted, read at one moment.
struct AdmissionStats {
    size_t open = 0;               // admitted connections not yet closed (reserve ones included)
    size_t reserve = 0;            // of which admitted into the reserve
    size_t unidentified = 0;       // admitted connections not yet identified
    size_t handshakes = 0;         // TLS handshakes under way
    size_t handshakesPeak = 0;     // the most ever under way at once
    size_t handshakesWaiting = 0;  // connections waiting for a handshake slot
    size_t maxConnections = 0;     // the bound in force
    std::array<uint64_t, kRefusals> refused{};
};

class ConnectionLimits {
public:
    // maxConnections 0 is derived here from the soft limit on open files.
    explicit ConnectionLimits(const HubSettings& settings);

    // A new connection from `address` (IPv4-mapped addresses as IPv4), or why it
    // is refused. `mayUseReserve`: an address of the suite's allow list, admitted
    // beyond maxConnections into the reserve (for HTTP, not for WebSocket).
    struct Admitted {
        std::shared_ptr<ConnectionTicket> ticket;
        Refusal refusal{};
    };
    Admitted Admit(const boost::asio::ip::address& address, bool mayUseReserve);
    // An upgrade refused on a reserve connection, counted with the others.
    void CountRefusal(Refusal refusal);

    AdmissionStats Stats() const;
    size_t MaxConnections() const noexcept { return maxConnections_; }
    size_t MaxUnidentifiedPerAddress() const noexcept { return settings_.maxUnidentifiedPerAddress; }

    struct Waiter;

private:
    friend class ConnectionTicket;
    void release(const ConnectionTicket& ticket, bool unidentified, bool handshaking);
    void leaveUnidentified(const boost::asio::ip::address& address);
    void leaveHandshake(const boost::asio::ip::address& address);
    bool handshakeFits(const boost::asio::ip::address& address) const;
    void takeHandshake(const boost::asio::ip::address& address);
    std::shared_ptr<Waiter> enqueue(const boost::asio::ip::address& address, boost::asio::any_io_executor exec,
                                    std::chrono::steady_clock::time_point deadline);
    bool settle(const std::shared_ptr<Waiter>& waiter);

    const HubSettings settings_;
    const size_t maxConnections_;
    const size_t reserveConnections_;
    mutable std::mutex mu_;  // guards every count below and the queue; written by all io threads
    size_t open_ = 0;
    size_t reserve_ = 0;
    size_t unidentified_ = 0;
    size_t handshakes_ = 0;
    size_t handshakesPeak_ = 0;
    std::unordered_map<boost::asio::ip::address, size_t> unidentifiedBy_;
    std::unordered_map<boost::asio::ip::address, size_t> handshakesBy_;
    std::deque<std::shared_ptr<Waiter>> waiting_;
    std::array<uint64_t, kRefusals> refused_{};
};

}  // namespace brindle::integratedServer
