#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "brindle/internal/cluster/settings.hpp"
#include "brindle/pkg/metrics/metrics.hpp"

struct redisAsyncContext;
struct redisReply;

// One connection to Redis through hiredis's asynchronous context, driven by an
// Asio executor: hiredis asks for read and write readiness of its socket, and
// the adapter waits for it with a stream_descriptor that does not own the
// socket. Every hiredis call runs on the connection's strand; callers on any
// thread only post to it, so nothing ever blocks on Redis and no caller's lock
// is held across a round trip.
//
//   auto c = std::make_shared<RedisConnection>(executor, settings);
//   c->onUp = [] { ... };                      // connected (again), AUTH and SELECT done
//   c->Start();
//   c->Command({"SET", "k", "v"}, [](Reply r) { ... });
//   Reply r = co_await c->Run({"GET", "k"});
namespace brindle::cluster {

// A Redis reply, copied out of hiredis's. Failed: an error reply, or no reply
// because the connection was down or went down.
struct Reply {
    enum class Type { Failed, Nil, Status, Integer, String, Array };
    Type type = Type::Failed;
    std::string text;  // string, status, or the failure's text
    long long integer = 0;
    std::vector<Reply> elements;

    bool Ok() const { return type != Type::Failed; }
    static Reply Failure(std::string why) { return Reply{Type::Failed, std::move(why), 0, {}}; }
};

// The bounds of the command round-trip histogram in seconds: 0.5 ms to 2.5 s
// (a healthy Redis answers within a millisecond; a blocked one not at all).
std::span<const double> RedisLatencyBuckets() noexcept;

// The largest answer a connection takes in: a meeting's stored state is a few
// values of at most one WebSocket message each; anything larger ends the connection.
inline constexpr size_t kMaxAnswerBytes = size_t{8} << 20;

struct ConnectionSettings {
    RedisAddress address;
    std::string password;
    // Connecting, AUTH, SELECT and the script loads, all together.
    std::chrono::milliseconds connectTimeout{2000};
    // The longest wait for the oldest reply outstanding; past it the connection
    // counts as lost. Also the order of the TCP keepalive probes.
    std::chrono::milliseconds commandTimeout{2000};
    std::chrono::milliseconds reconnectFirst{100};
    std::chrono::milliseconds reconnectLast{2000};
    // Commands sent and not yet answered; more fail at once.
    std::size_t maxWaiting = 100'000;
};

// What the monitoring port shows of a connection's commands; read from any thread.
struct CommandFigures {
    metrics::Gauge inFlight;  // sent, reply (or failure) not yet in
    metrics::Histogram latency{RedisLatencyBuckets()};
    metrics::Counter overdue;  // failed because the oldest reply outstanding came too late
};

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
public:
    using Handler = std::function<void(Reply)>;
    using MessageHandler = std::function<void(const std::string& channel, const std::string& message)>;

    RedisConnection(boost::asio::any_io_executor executor, ConnectionSettings settings);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Set before Start; called on the strand. onUp after every (re)connection
    // once AUTH and SELECT succeeded; onDown once per loss, with the reason (also
    // when the very first attempt fails), not again for the retries that follow,
    // except once when a retry finds Redis refusing the credentials.
    std::function<void()> onUp;
    std::function<void(const std::string& why)> onDown;
    // Messages of the channels subscribed through Subscribe.
    MessageHandler onMessage;
    // The Lua sources to SCRIPT LOAD on every (re)connection before onUp, so
    // that EVALSHA after onUp finds them; called on the strand.
    std::function<std::vector<std::string>()> scriptsToLoad;

    // Connects, and after every loss reconnects with growing waits until Stop.
    void Start();
    // Closes the connection for good; pending commands fail.
    void Stop();
    // Counts the connection as lost (reported like any loss, with `why`) and
    // reconnects: for a caller that found it deaf by other means.
    void Drop(std::string why);

    // Sends one command; `done` runs on the strand with the reply. While the
    // connection is down or still connecting it fails at once, and so it does
    // when maxWaiting commands are already waiting. Commands keep their order.
    // A reply later than commandTimeout ends the connection: every command
    // waiting fails, and the connection reconnects.
    void Command(std::vector<std::string> args, Handler done);
    // The same for a coroutine; the reply is delivered on the coroutine's executor.
    boost::asio::awaitable<Reply> Run(std::vector<std::string> args);

    // On a connection used for subscriptions only: SUBSCRIBE / UNSUBSCRIBE one
    // channel. `confirmed` runs once Redis confirmed (true) or the connection
    // failed (false). Messages go to onMessage. The caller re-subscribes after
    // a reconnection (onUp).
    void Subscribe(std::string channel, std::function<void(bool)> confirmed);
    void Unsubscribe(std::string channel);

    // Read from any thread.
    bool Up() const noexcept { return up_.load(); }
    uint64_t Losses() const noexcept { return losses_.load(); }
    const CommandFigures& Figures() const noexcept { return *figures_; }
    // Whether the latest attempt failed because Redis refused the credentials:
    // a wrong password, none where Redis asks for one, or one where it asks none.
    bool CredentialsRefused() const noexcept { return credentialsRefused_.load(); }

    const boost::asio::strand<boost::asio::any_io_executor>& Strand() const noexcept { return strand_; }

private:
    struct Watch;
    struct Waiting {
        Handler done;
        std::chrono::steady_clock::time_point sent;
    };
    void connect();
    void connectTo(const std::string& ip);
    void handshake();
    void loadScripts(redisAsyncContext* ac);
    void ready();
    void close(const std::string& why);
    static bool overlong(redisAsyncContext* ac);
    void armDeadline();
    void checkDeadline();
    void lost(const std::string& why, bool credentialsRefused = false);
    void scheduleReconnect();
    void send(std::vector<std::string> args, Handler done);
    void deliver(redisReply* reply);
    void pubsub(redisReply* reply);

    static void onConnected(const redisAsyncContext* ac, int status);
    static void onDisconnected(const redisAsyncContext* ac, int status);
    static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
    static void onPubSub(redisAsyncContext* ac, void* reply, void* privdata);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    ConnectionSettings settings_;
    boost::asio::steady_timer timer_;  // connect deadline, then the reconnect wait
    boost::asio::steady_timer deadline_;  // the oldest reply's
    bool deadlineArmed_ = false;
    // All below only on the strand.
    redisAsyncContext* ac_ = nullptr;
    bool connected_ = false;   // hiredis connected (handshake may still run)
    bool stopping_ = false;
    bool reportedDown_ = false;
    bool reportedRefusal_ = false;
    std::chrono::milliseconds wait_{0};
    std::deque<Waiting> waiting_;  // replies arrive in command order
    std::map<std::string, std::deque<std::function<void(bool)>>> confirming_;
    std::atomic<bool> up_{false};
    std::atomic<uint64_t> losses_{0};
    // Shared with the handlers of the commands in flight, which may outlive the connection.
    std::shared_ptr<CommandFigures> figures_ = std::make_shared<CommandFigures>();
    std::atomic<bool> credentialsRefused_{false};
};

}  // namespace brindle::cluster
