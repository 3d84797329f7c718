#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brindle/internal/cluster/redis.hpp"
#include "brindle/internal/cluster/settings.hpp"

// This server as one node of a cluster: two Redis connections (commands and
// subscriptions) on an io_context of its own, the heartbeat key, the watch for
// nodes that stopped heart-beating, and the channels that the modules listen to.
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

    // One command on the command connection (in the order of the calls); `done`
    // runs on the node's thread. While Redis is unreachable it fails at once.
    void Command(std::vector<std::string> args, RedisConnection::Handler done);
    // A Lua script by its SHA1 (EVALSHA), loaded again when Redis lost it.
    void Script(const std::string& source, std::vector<std::string> keys, std::vector<std::string> args,
                RedisConnection::Handler done);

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
    // Called on the node's thread whenever both connections are up again after a
    // loss (not at the first connection): re-register and re-subscribe.
    void OnReconnected(std::function<void()> handler);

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
    // Messages of the channels listened to, delivered since start.
    uint64_t MessagesReceived() const noexcept { return received_.Value(); }
    // The node's own thread, for short tasks started from its callbacks (they
    // must never block it).
    boost::asio::any_io_executor Executor() { return io_.get_executor(); }

    // Closes the connections and ends the thread.
    void Stop();

private:
    explicit Node(ClusterSettings settings);
    void beat();
    void checkPeers();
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
    // Written on the node's thread, read by RedisLink.
    std::atomic<bool> everUp_{false};
    // Only on the node's thread.
    bool wasDown_ = false;
    bool downLogged_ = false;
    bool refusalLogged_ = false;
    std::atomic<uint64_t> lossCount_{0};
    metrics::Counter received_;
};

}  // namespace brindle::cluster
