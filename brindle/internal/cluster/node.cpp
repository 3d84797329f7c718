#include "brindle/internal/cluster/node.hpp"

#include <cstdio>

#include <boost/asio/post.hpp>

#include "brindle/pkg/logger/logger.hpp"

namespace brindle::cluster {
namespace asio = boost::asio;
namespace {

// Takes out of the set of nodes every node whose heartbeat key is gone and
// returns them: the script runs alone, so each dead node is claimed by one caller.
constexpr const char* kClaimGone = R"(
local gone = {}
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if id ~= ARGV[2] and redis.call('EXISTS', ARGV[1] .. id) == 0 then
    redis.call('SREM', KEYS[1], id)
    table.insert(gone, id)
  end
end
return gone
)";

// A start-up problem that an operator at the console should see, in the form of
// the start-up's other warnings.
void warnOnConsole(const logger::Layout& text) {
    std::fprintf(stderr, "brindle: warning: %s\n", text.Text().c_str());
}

ConnectionSettings connectionSettings(const ClusterSettings& s) {
    return {s.address, s.password, s.connectTimeout, s.reconnectFirst, s.reconnectLast};
}

}  // namespace

Node::Node(ClusterSettings settings)
    : settings_(std::move(settings)),
      commands_(std::make_shared<RedisConnection>(io_.get_executor(), connectionSettings(settings_))),
      subscriber_(std::make_shared<RedisConnection>(io_.get_executor(), connectionSettings(settings_))),
      beatTimer_(io_) {}

std::shared_ptr<Node> Node::Start(ClusterSettings settings) {
    std::shared_ptr<Node> node(new Node(std::move(settings)));
    Node* n = node.get();
    // The connections live as long as the node; their callbacks reach it by
    // pointer and end with Stop, before the node goes.
    auto down = [n](const std::string& why) { n->down(why); };
    n->commands_->onDown = down;
    n->subscriber_->onDown = down;
    n->commands_->onUp = [n] { n->bothUp(); };
    n->subscriber_->onUp = [n] {
        n->resubscribe();
        n->bothUp();
    };
    n->subscriber_->onMessage = [n](const std::string& channel, const std::string& message) {
        MessageHandler h;
        {
            std::lock_guard lock(n->mu_);
            auto it = n->channels_.find(channel);
            if (it == n->channels_.end()) return;
            h = it->second;
        }
        n->received_.Add();
        h(message);
    };
    n->commands_->Start();
    n->subscriber_->Start();
    n->beat();
    n->thread_ = std::thread([n] { n->io_.run(); });
    logger::Printf("info", "cluster: node [{}] joining through Redis {}:{}/{}", n->settings_.nodeId,
                   n->settings_.address.host, n->settings_.address.port, n->settings_.address.db);
    return node;
}

Node::~Node() { Stop(); }

void Node::Stop() {
    if (!thread_.joinable()) return;
    commands_->Stop();
    subscriber_->Stop();
    asio::post(io_, [this] {
        beatTimer_.cancel();
        io_.stop();
    });
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else thread_.detach();
}

Node::Link Node::RedisLink() const noexcept {
    if (Connected()) return Link::Connected;
    if (commands_->CredentialsRefused() || subscriber_->CredentialsRefused()) return Link::CredentialsRefused;
    return everUp_ ? Link::Lost : Link::NotYetConnected;
}

// Once per outage, whichever connection noticed it first, and once more if
// Redis, reached again, refuses the password. A node that never reached Redis
// also says so on the console: its operator is likely watching the start.
void Node::down(const std::string& why) {
    wasDown_ = true;
    const Link link = RedisLink();
    if (downLogged_ && (link != Link::CredentialsRefused || refusalLogged_)) return;
    downLogged_ = true;
    refusalLogged_ = refusalLogged_ || link == Link::CredentialsRefused;
    const auto& a = settings_.address;
    logger::Layout line;
    switch (link) {
        case Link::CredentialsRefused:
            line.Append("cluster: Redis {}:{}: authentication refused: check clusterRedisPassword [{}]; serving local "
                        "members only", a.host, a.port, why);
            break;
        case Link::NotYetConnected:
            line.Append("cluster: cannot connect to Redis {}:{}: [{}]; serving local members only until it answers",
                        a.host, a.port, why);
            break;
        default:
            lossCount_.fetch_add(1);
            line.Append("cluster: connection to Redis {}:{} lost: [{}]; serving local members only (losses: {})", a.host,
                        a.port, why, lossCount_.load());
    }
    logger::Output("error", line);
    if (!everUp_) warnOnConsole(line);
}

bool Node::Connected() const noexcept { return commands_->Up() && subscriber_->Up(); }

uint64_t Node::Losses() const noexcept { return lossCount_.load(); }

void Node::bothUp() {
    if (!commands_->Up() || !subscriber_->Up()) return;
    bool first = !everUp_;
    if (!first && !wasDown_) return;
    everUp_ = true;
    wasDown_ = false;
    // A node that could not connect at first has lost nothing: it just connects.
    if (first) {
        logger::Printf("info", "cluster: node [{}] connected to Redis", settings_.nodeId);
    } else {
        logger::Printf("info", "cluster: connection to Redis {}:{} is back: registering local members again",
                       settings_.address.host, settings_.address.port);
    }
    downLogged_ = false;
    refusalLogged_ = false;
    std::vector<std::function<void(const std::string&)>> gone;
    std::vector<std::function<void()>> again;
    {
        std::lock_guard lock(mu_);
        gone = goneHandlers_;
        again = reconnectHandlers_;
    }
    beat();
    // What a former run under the same id left behind goes first.
    if (first) {
        for (auto& h : gone) h(settings_.nodeId);
    }
    for (auto& h : again) h();
}

void Node::resubscribe() {
    std::vector<std::string> channels;
    {
        std::lock_guard lock(mu_);
        for (const auto& [c, h] : channels_) channels.push_back(c);
    }
    for (auto& c : channels) subscriber_->Subscribe(std::move(c), nullptr);
}

void Node::beat() {
    beatTimer_.expires_after(settings_.heartbeatEvery);
    beatTimer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        beat();
    });
    if (!commands_->Up()) return;
    commands_->Command({"SET", Key("node:" + settings_.nodeId), "1", "PX", std::to_string(settings_.heartbeatTTL.count())},
                       [](Reply) {});
    commands_->Command({"SADD", Key("nodes"), settings_.nodeId}, [](Reply) {});
    checkPeers();
}

void Node::checkPeers() {
    Script(kClaimGone, {Key("nodes")}, {Key("node:"), settings_.nodeId}, [this](Reply r) {
        if (!r.Ok() || r.type != Reply::Type::Array || r.elements.empty()) return;
        std::vector<std::function<void(const std::string&)>> gone;
        {
            std::lock_guard lock(mu_);
            gone = goneHandlers_;
        }
        for (const auto& id : r.elements) {
            logger::Printf("info", "cluster: node [{}] stopped heart-beating: removing its members", id.text);
            for (auto& h : gone) h(id.text);
        }
    });
}

void Node::Command(std::vector<std::string> args, RedisConnection::Handler done) {
    commands_->Command(std::move(args), std::move(done));
}

// EVAL with the source every time: a fallback from EVALSHA after NOSCRIPT would
// take a round trip and let later commands overtake the script.
void Node::Script(const std::string& source, std::vector<std::string> keys, std::vector<std::string> args,
                  RedisConnection::Handler done) {
    std::vector<std::string> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVAL");
    argv.push_back(source);
    argv.push_back(std::to_string(keys.size()));
    for (auto& k : keys) argv.push_back(std::move(k));
    for (auto& a : args) argv.push_back(std::move(a));
    commands_->Command(std::move(argv), std::move(done));
}

void Node::Listen(const std::string& channel, MessageHandler onMessage, std::function<void(bool)> confirmed) {
    {
        std::lock_guard lock(mu_);
        channels_[channel] = std::move(onMessage);
    }
    subscriber_->Subscribe(channel, std::move(confirmed));
}

void Node::Forget(const std::string& channel) {
    {
        std::lock_guard lock(mu_);
        channels_.erase(channel);
    }
    subscriber_->Unsubscribe(channel);
}

void Node::OnNodeGone(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mu_);
    goneHandlers_.push_back(std::move(handler));
}

void Node::OnReconnected(std::function<void()> handler) {
    std::lock_guard lock(mu_);
    reconnectHandlers_.push_back(std::move(handler));
}

}  // namespace brindle::cluster
