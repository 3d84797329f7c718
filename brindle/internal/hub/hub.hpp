#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindle/pkg/types/session.hpp"

// The WebSocket hub as the rest of the server sees it: its settings, its three
// event handlers and the set of live connections. The Beast side lives in
// wsSession.cpp and wsWriter.cpp; nothing here needs it.
namespace brindle::integratedServer {

// The limits of every connection (WebSocket, and HTTP until it is upgraded) and of the
// listener that accepts them, in one place. Tests pass short timings; production uses these values.
inline constexpr size_t kHandshakesPerIoThread = 4;

struct HubSettings {
    size_t maxMessageSize = 51200;                      // a longer message closes with 1009
    std::chrono::milliseconds pingPeriod{54'000};       // an empty ping this often
    std::chrono::milliseconds pongWait{60'000};         // from open or the last pong
    std::chrono::milliseconds writeWait{10'000};        // per outgoing message
    std::chrono::milliseconds closeWait{1'000};         // for the closing handshake
    size_t messageBufferSize = 256;                     // queued messages per connection
    size_t writeBufferSize = 1024;                      // frame buffer of the writer
    // A connection reads nothing more while more than this many bytes wait to be
    // sent to it (queued messages, control frames, what the socket has not taken
    // yet): a peer that does not read what it is sent cannot make its connection
    // hold more, and the write deadline ends it. Far above the queue of a reading
    // client, which the socket takes as it comes.
    size_t outgoingBytesMax = 1024 * 1024;
    // Messages (text or binary) a client may send per second, on average, with a
    // second's worth at once; one more closes its connection with 1008. 0: no
    // budget. The server takes it from wsMessagesPerSecond in redudev.conf, 1000
    // unless set there; without a budget here, tests and load tools that drive
    // one connection hard are not cut off unless they ask for one.
    uint32_t messagesPerSecond = 0;
    // Before a connection is upgraded: the TLS handshake, and each request's header
    // (from the accept, or from the end of the previous response), must arrive
    // within this time, or the connection is closed without an answer.
    std::chrono::milliseconds requestHeaderWait{30'000};
    // Then the request's body, counted from the end of its header, must arrive
    // within this time, or the connection is closed without an answer: a peer that
    // stalls after the header or mid-body holds its buffer (up to the 10 MiB bound)
    // no longer than that. The same 30 s as the header: the bodies are the suite's
    // API calls and conversations, a few kilobytes sent at once; even the largest
    // accepted body fits at about 350 KB/s.
    std::chrono::milliseconds requestBodyWait{30'000};
    // A failed accept for want of descriptors or memory writes one line on the
    // "error" logger at most this often, with how many failed since the last line.
    std::chrono::milliseconds acceptFailureLogPeriod{10'000};
    // Connections of the main port open at once; more are closed as soon as they
    // are accepted (one line on the "error" logger per acceptFailureLogPeriod at
    // most). 0: the soft limit on open files less descriptorReserve.
    size_t maxConnections = 0;
    // Descriptors kept back from maxConnections: for the logs, the back-end
    // requests and the monitoring port, and (half of them) for connections of the
    // allow list's addresses beyond maxConnections, which serve HTTP but no WebSocket.
    size_t descriptorReserve = 256;
    // Connections of one peer address not yet identified (in the TLS handshake,
    // the HTTP exchange or the WebSocket identification); more from that address
    // are closed as soon as they are accepted. The allow list's addresses are not
    // bound. 0: no bound.
    size_t maxUnidentifiedPerAddress = 256;
    // TLS handshakes under way at once, in all and per peer address; a connection
    // over either waits (within requestHeaderWait) for a handshake to end. 0: no bound.
    // A handshake takes an io thread for about half a millisecond: more than a few
    // per io thread under way hold up the established connections' messages (see
    // bench/handshakes), so the process's default is kHandshakesPerIoThread per io thread.
    size_t maxHandshakes = 32;
    size_t maxHandshakesPerAddress = 8;
    // The upgrade request's headers that a Session keeps for Header(); the rest
    // (cookies above all) would otherwise stay in memory for the connection's life.
    std::vector<std::string> sessionHeaders{"Sec-WebSocket-Protocol", "User-Agent"};
    // A connection must identify itself to its module within this time; the module
    // arms the wait in its OnConnect and closes the connection when it ends.
    std::chrono::milliseconds identificationWait{5'000};
};

// The module a connection belongs to: its place in the server's module list
// (integratedServer/modules.hpp), or kNoModule for handlers that tests install.
// The hub counts the figures of up to kMaxModules modules.
using ModuleIndex = uint8_t;
inline constexpr ModuleIndex kNoModule = 0xff;
inline constexpr size_t kMaxModules = 8;

// Why a connection ended, as the hub counts it: the first cause seen wins.
// Other: the module closed it for a reason of its own (a refused or repeated
// identification, a newer connection of the same user, /api), a handler failed,
// or the read ended in a way none of the others names.
enum class CloseCause : uint8_t {
    PeerClose,              // the peer's close frame, or its end of the TCP connection
    PongDeadline,           // no pong within pongWait
    WriteDeadline,          // a write took longer than writeWait
    FailedWrite,            // a write failed
    MessageTooBig,          // a message over maxMessageSize (closed with 1009)
    ProtocolError,          // a frame the WebSocket protocol forbids (e.g. text that is not UTF-8)
    IdentificationTimeout,  // the module's identification wait ended first
    ServerStop,             // the server stops gracefully (closed with 1001)
    MessageRate,            // more messages than messagesPerSecond allows (closed with 1008)
    Other,
};
inline constexpr size_t kCloseCauses = 10;

// The name that logs and metrics use: "peer_close", ...
std::string_view CloseCauseName(CloseCause cause) noexcept;

// What the hub has counted, read at one moment (each figure on its own: a
// connection ending meanwhile may show in one and not yet in another).
struct HubStats {
    size_t connections = 0;                 // open WebSocket connections, of any module
    std::array<int64_t, kMaxModules> live{};   // open connections by module
    std::array<uint64_t, kMaxModules> messagesIn{};   // text messages handed to the module
    std::array<uint64_t, kMaxModules> messagesOut{};  // messages handed to the socket
    std::array<uint64_t, kCloseCauses> closes{};   // ended connections by cause
    size_t outgoingBytes = 0;    // bytes waiting to be sent, on all live connections together
    size_t largestOutgoing = 0;  // the most that one live connection has waiting
    uint64_t drops = 0;
    uint64_t acceptFailures = 0;
};

using ConnectHandler = std::function<boost::asio::awaitable<void>(SessionPtr)>;
using MessageHandler = std::function<boost::asio::awaitable<void>(SessionPtr, std::string)>;

// What one kind of connection runs: OnConnect before its first message,
// OnMessage for each text message in order, OnDisconnect once after the last.
struct Handlers {
    ConnectHandler onConnect;
    ConnectHandler onDisconnect;
    MessageHandler onMessage;
    ModuleIndex module = kNoModule;  // whose connections the hub counts them as
};

// A live connection as the hub sees it.
class LiveConnection {
public:
    // Queues a close frame with 1001 (going away) behind the queued messages,
    // unless a close is queued already. Safe from any thread.
    virtual void GoAway() = 0;
    // Bytes queued for the peer or being written that the socket has not taken
    // yet (messages and control frames). Safe from any thread.
    virtual size_t OutgoingBytes() const = 0;

protected:
    ~LiveConnection() = default;
};

class Hub {
public:
    using ConnectHandler = integratedServer::ConnectHandler;
    using MessageHandler = integratedServer::MessageHandler;

    explicit Hub(HubSettings settings) : settings_(settings) {}

    const HubSettings& Settings() const noexcept { return settings_; }

    // Installed once before listening; read by every connection afterwards.
    // selectHandlers picks a connection's handlers from its upgrade request, once,
    // when it opens. The three handlers below, when installed (all three), run for
    // every connection instead (tests and benchmarks put their own behind the server).
    std::function<Handlers(const Session&)> selectHandlers;
    ConnectHandler onConnect;
    ConnectHandler onDisconnect;
    MessageHandler onMessage;

    Handlers HandlersFor(const Session& session) const {
        if (onConnect || !selectHandlers) return Handlers{onConnect, onDisconnect, onMessage};
        return selectHandlers(session);
    }

    // False once the hub is going away: the connection is then to go away too.
    bool Register(LiveConnection* c) {
        std::lock_guard lock(mu_);
        live_.insert(c);
        return !goingAway_;
    }
    void Unregister(LiveConnection* c) {
        std::lock_guard lock(mu_);
        live_.erase(c);
        if (live_.empty()) emptied_.notify_all();
    }
    size_t Len() const {
        std::lock_guard lock(mu_);
        return live_.size();
    }

    // For a graceful stop: every live connection, and every one registered from
    // now on, goes away (close frame 1001). Returns how many were live. A
    // registered connection is alive until it unregisters, after its
    // OnDisconnect, which waits for the lock: each is asked under it (GoAway only
    // queues, and does nothing to a connection already closing).
    size_t GoAway() {
        std::lock_guard lock(mu_);
        goingAway_ = true;
        for (auto* c : live_) c->GoAway();
        return live_.size();
    }
    // True once GoAway was called: HTTP connections end after their current answer.
    bool GoingAway() const noexcept { return goingAway_.load(); }
    // Blocks until no connection is live (each one's OnDisconnect over) or the
    // deadline passes; returns how many still are. Never on an io thread.
    size_t WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        emptied_.wait_until(lock, deadline, [this] { return live_.empty(); });
        return live_.size();
    }

    // Messages dropped because a queue was full or its connection closed.
    void CountDrop() noexcept { drops_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Drops() const noexcept { return drops_.load(std::memory_order_relaxed); }

    // Accepts that failed for want of descriptors or memory.
    void CountAcceptFailure() noexcept { acceptFailures_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t AcceptFailures() const noexcept { return acceptFailures_.load(std::memory_order_relaxed); }

    // A connection of the module opened, or ended for the cause.
    void CountOpen(ModuleIndex module) noexcept {
        if (auto* m = counted(module)) m->live.fetch_add(1, std::memory_order_relaxed);
    }
    void CountEnd(ModuleIndex module, CloseCause cause) noexcept {
        if (auto* m = counted(module)) m->live.fetch_sub(1, std::memory_order_relaxed);
        closes_[static_cast<size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
    }
    // Messages of a module's connections: each one read, and each batch written.
    void CountIn(ModuleIndex module) noexcept {
        if (auto* m = counted(module)) m->in.fetch_add(1, std::memory_order_relaxed);
    }
    void CountOut(ModuleIndex module, size_t messages) noexcept {
        if (auto* m = counted(module)) m->out.fetch_add(messages, std::memory_order_relaxed);
    }

    HubStats Stats() const;

private:
    // One module's figures, on a cache line of their own: every io thread writes them.
    struct alignas(64) moduleCounts {
        std::atomic<int64_t> live{0};
        std::atomic<uint64_t> in{0};
        std::atomic<uint64_t> out{0};
    };
    moduleCounts* counted(ModuleIndex module) noexcept {
        return module < kMaxModules ? &modules_[module] : nullptr;
    }

    HubSettings settings_;
    mutable std::mutex mu_;  // guards live_ and goingAway_; written by connections as they open and end, and by GoAway
    std::unordered_set<LiveConnection*> live_;
    std::atomic<bool> goingAway_{false};  // set under mu_, so that Register and GoAway agree
    std::condition_variable emptied_;
    std::atomic<uint64_t> drops_{0};
    std::atomic<uint64_t> acceptFailures_{0};
    std::array<moduleCounts, kMaxModules> modules_;
    std::array<std::atomic<uint64_t>, kCloseCauses> closes_{};
};

}  // namespace brindle::integratedServer
