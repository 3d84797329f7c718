#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brindle/internal/cluster/redis.hpp"
#include "brindle/internal/cluster/settings.hpp"

// This server as one node of a cluster: two Redis connections (commands and
// subscriptions) on an io_context of its own, the heartbeat key, the watch for
// nodes that stopped heart-beating, and the channels that the modules listen to.
//
// Liveness of the link: every command has a deadline (commandTimeout); the
// subscription connection, which waits for no reply, must see the node's own
// probe, published on a channel only this node listens to at each heartbeat,
// within the same time. Either failing counts as a loss: the connection is
// closed and made again, and the modules are told when both are back.
//
// Claims: the heartbeat is one script that refreshes the node's key (its value
// is when, in Redis's clock, the node's unbroken run of heartbeats began) and,
// once the node has been connected and heart-beating without a break for at
// least heartbeatTTL (by its own clock and by Redis's), removes from the node
// set each node whose key has expired. After a Redis outage, pause or restart,
// every key has a new run, so each live node has beaten again before anybody
// claims; a node that died meanwhile is claimed once that time has passed, by
// exactly one node. A live node cut off for longer than heartbeatTTL cannot be
// told from a dead one and is claimed too: when it comes back it finds its id
// gone from the node set (WasClaimed) and the modules register their members again.
//
//   auto node = cluster::Node::Start(settings);
//   node->OnNodeGone([](const std::string& deadId) { ...remove its members... });
//   node->OnReconnected([] { ...register the local members again... });
//   node->Listen(channel, onMessage, [](bool ok) { ... });
//   node->Command({"EVALSHA", ...}, [](cluster::Reply r) { ... });
namespace brindle::cluster {

class Node {
public:
    using MessageHandler = std::function<void(const std::string& message)>;

    // Starts the io thread and connects; never waits for Redis.
    static std::shared_ptr<Node> Start(ClusterSettings settings);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const std::string& Id() const noexcept { return settings_.nodeId; }
    const ClusterSettings& Settings() const noexcept { return settings_; }
    // A key or channel name: the prefix, then the rest.
    std::string Key(std::string_view rest) const { return settings_.prefix + std::string(rest); }
    // A node's heartbeat key: it exists while that node beats (for scripts that
    // must not act on a node that is back).
    std::string HeartbeatKey(std::string_view nodeId) const { return Key("node:" + std::string(nodeId)); }

    // One command on the command connection (in the order of the calls); `done`
    // runs on the node's thread. While Redis is unreachable it fails at once; a
    // reply later than commandTimeout fails it (and ends the connection).
    void Command(std::vector<std::string> args, RedisConnection::Handler done);
    // A Lua script by its SHA1 (EVALSHA, the SHA1 computed once per source).
    // Every script run once is loaded (SCRIPT LOAD) on each (re)connection
    // before the node counts as connected. A NOSCRIPT reply (Redis flushed its
    // scripts) loads it and sends it once more: that second run comes after the
    // commands sent in the meantime.
    void Script(const std::string& source, std::vector<std::string> keys, std::vector<std::string> args,
                RedisConnection::Handler done);
    // Blocks until the commands and scripts queued before the call were answered
    // (or failed), or the deadline passes; false then. For a graceful stop, on a
    // thread other than the node's.
    bool Flush(std::chrono::steady_clock::time_point deadline);

    // Delivers every message of the channel to onMessage (on the node's thread)
    // until Forget; `confirmed` tells once whether Redis confirmed the
    // subscription. Listening again to a channel replaces its handler.
    void Listen(const std::string& channel, MessageHandler onMessage, std::function<void(bool)> confirmed);
    void Forget(const std::string& channel);

    // Called on the node's thread with the id of a node whose heartbeat expired;
    // exactly one surviving node is told about each. At start, a node is also
    // told about its own id, so that a restarted node with a fixed id clears
    // what its former run left.
    void OnNodeGone(std::function<void(const std::string& nodeId)> handler);
    // Called on the node's thread at the first connection (after the node's own
    // id was claimed, for members that came before), whenever both connections
    // are up again after a loss, once the first heartbeat after it was answered,
    // and also without a loss when a heartbeat found the node's id gone from the
    // node set (see WasClaimed): re-register and re-subscribe.
    void OnReconnected(std::function<void()> handler);
    // Whether, at the latest return, the node's id was gone from the node set:
    // another node claimed it as dead and removed its members (or Redis lost its
    // data). Read from any thread, e.g. in an OnReconnected handler.
    bool WasClaimed() const noexcept { return claimed_.load(); }

    // A module's shared part, held weakly (it may go before the node): told of
    // dead nodes and of reconnection, and given the messages of its channel.
    template <class Part>
    void Attach(const std::shared_ptr<Part>& part, const std::string& channel,
                void (Part::*nodeGone)(const std::string&), void (Part::*reconnected)(),
                void (Part::*onMessage)(const std::string&)) {
        std::weak_ptr<Part> weak = part;
        OnNodeGone([weak, nodeGone](const std::string& id) {
            if (auto p = weak.lock()) (p.get()->*nodeGone)(id);
        });
        OnReconnected([weak, reconnected] {
            if (auto p = weak.lock()) (p.get()->*reconnected)();
        });
        Listen(
            channel,
            [weak, onMessage](const std::string& message) {
                if (auto p = weak.lock()) (p.get()->*onMessage)(message);
            },
            nullptr);
    }

    // Where the node stands with Redis; read from any thread.
    enum class Link {
        Connected,           // both connections up
        NotYetConnected,     // never reached Redis since start
        Lost,                // reached it once, not now
        CredentialsRefused,  // Redis answers but refuses clusterRedisPassword
    };
    Link RedisLink() const noexcept;
    bool Connected() const noexcept;
    // Losses of the connection to Redis since start.
    uint64_t Losses() const noexcept;
    // The command connection's commands and scripts (publications included).
    const CommandFigures& Commands() const noexcept { return commands_->Figures(); }
    // Messages of the channels listened to, delivered since start (notices in).
    uint64_t MessagesReceived() const noexcept { return received_.Value(); }
    // PUBLISH commands and scripts sent through Command and Script (notices out;
    // the modules' scripts store a change and publish its notice).
    uint64_t PublicationsSent() const noexcept { return published_.Value(); }
    // Their round trips, replies and failures alike.
    const metrics::Histogram& PublishLatency() const noexcept { return publishLatency_; }
    // Commands failed because a reply came later than commandTimeout, and
    // subscription connections dropped because the node's probe did not come.
    uint64_t DeadlineMisses() const noexcept {
        return commands_->Figures().overdue.Value() + subscriber_->Figures().overdue.Value() + probeMisses_.Value();
    }
    // The node's own thread, for short tasks started from its callbacks (they
    // must never block it).
    boost::asio::any_io_executor Executor() { return io_.get_executor(); }

    // Closes the connections and ends the thread.
    void Stop();

private:
    explicit Node(ClusterSettings settings);
    void beat();
    void onBeat(const Reply& r);
    void checkProbe();
    void probeSeen(const std::string& message);
    void runScript(const std::string& source, std::vector<std::string> keys, std::vector<std::string> args,
                   RedisConnection::Handler done);
    std::string sha(const std::string& source);
    std::vector<std::string> loadedScripts();
    void tellReconnected();
    void bothUp();
    void resubscribe();
    void down(const std::string& why);

    ClusterSettings settings_;
    boost::asio::io_context io_{1};
    std::shared_ptr<RedisConnection> commands_;
    std::shared_ptr<RedisConnection> subscriber_;
    boost::asio::steady_timer beatTimer_;
    std::thread thread_;

    // Guards channels_ and the handler lists: written by Listen, Forget and the
    // On* registrations from any thread, read by the node's thread.
    mutable std::mutex mu_;
    std::map<std::string, MessageHandler> channels_;
    std::vector<std::function<void(const std::string&)>> goneHandlers_;
    std::vector<std::function<void()>> reconnectHandlers_;
    // Source → SHA1 of every script run; guarded by scriptsMu_ (Script runs on any thread).
    mutable std::mutex scriptsMu_;
    std::unordered_map<std::string, std::string> scripts_;
    // Written on the node's thread, read by RedisLink.
    std::atomic<bool> everUp_{false};
    // Only on the node's thread.
    bool wasDown_ = false;
    bool downLogged_ = false;
    bool refusalLogged_ = false;
    bool reconnecting_ = false;
    bool beaten_ = false;  // a heartbeat was answered since start
    bool rejoin_ = true;   // the next heartbeat may put the node back into the node set  // the reconnection waits for its first heartbeat's answer
    std::optional<std::chrono::steady_clock::time_point> connectedSince_;
    std::string probeChannel_;
    bool probeReady_ = false;    // the probe channel's subscription is confirmed
    bool probeWaiting_ = false;  // a probe is published and not yet seen
    uint64_t probeSeq_ = 0;
    std::chrono::steady_clock::time_point probeSent_;
    std::atomic<bool> claimed_{false};
    metrics::Counter published_;
    metrics::Histogram publishLatency_{RedisLatencyBuckets()};
    metrics::Counter probeMisses_;
    std::atomic<uint64_t> lossCount_{0};
    metrics::Counter received_;
};

}  // namespace brindle::cluster
