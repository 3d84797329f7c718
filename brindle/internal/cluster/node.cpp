#include "brindle/internal/cluster/node.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "brindle/pkg/logger/logger.hpp"

namespace brindle::cluster {
namespace asio = boost::asio;
namespace {

// The heartbeat. KEYS: the node set, this node's key. ARGV: the prefix of the
// heartbeat keys, this node's id, the key's lifetime in ms, "1" when the node
// has been connected that long by its own clock, and "1" on the first beat of
// a connection (or after the node learnt it was claimed). A claimed node (key
// gone, id not in the set) is put back only by such a beat: a beat sent
// before a loss and delivered late (by a link that held it) must not hide the
// claim from the node's next connection. The key holds when (in
// Redis's clock, ms) its unbroken run of heartbeats began; a key that expired
// starts a new run. Only a node whose run is at least a lifetime old takes out
// of the set every node whose key is gone (the script runs alone, so each dead
// node is claimed by one caller), so that after Redis was paused or restarted
// no node is claimed before it could beat again. Returns {1 if the id was not
// in the set (claimed, or Redis lost the set), the ids claimed}.
constexpr const char* kBeat = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local ttl = tonumber(ARGV[3])
local since = tonumber(redis.call('GET', KEYS[2]))
if since == nil and ARGV[5] ~= '1' and redis.call('SISMEMBER', KEYS[1], ARGV[2]) == 0 then
  return {1, {}}
end
if since == nil or since > now then since = now end
redis.call('SET', KEYS[2], string.format('%d', since), 'PX', ttl)
local added = redis.call('SADD', KEYS[1], ARGV[2])
local gone = {}
if ARGV[4] == '1' and now - since >= ttl then
  for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
    if id ~= ARGV[2] and redis.call('EXISTS', ARGV[1] .. id) == 0 then
      redis.call('SREM', KEYS[1], id)
      table.insert(gone, id)
    end
  end
end
return {added, gone}
)";

// A start-up problem that an operator at the console should see, in the form of
// the start-up's other warnings.
void warnOnConsole(const logger::Layout& text) {
    std::fprintf(stderr, "brindle: warning: %s\n", text.Text().c_str());
}

ConnectionSettings connectionSettings(const ClusterSettings& s) {
    ConnectionSettings c;
    c.address = s.address;
    c.password = s.password;
    c.connectTimeout = s.connectTimeout;
    c.commandTimeout = s.commandTimeout;
    c.reconnectFirst = s.reconnectFirst;
    c.reconnectLast = s.reconnectLast;
    return c;
}

std::string sha1Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

bool isPublish(const std::vector<std::string>& args) {
    if (args.empty() || args[0].size() != 7) return false;
    return std::equal(args[0].begin(), args[0].end(), "PUBLISH",
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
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
    n->probeChannel_ = n->Key("probe:" + n->settings_.nodeId);
    // The connections live as long as the node; their callbacks reach it by
    // pointer and end with Stop, before the node goes.
    n->commands_->onDown = [n](const std::string& why) {
        n->connectedSince_.reset();
        n->down(why);
    };
    n->subscriber_->onDown = [n](const std::string& why) {
        n->connectedSince_.reset();
        n->probeReady_ = false;
        n->probeWaiting_ = false;
        n->down(why);
    };
    n->commands_->scriptsToLoad = [n] { return n->loadedScripts(); };
    n->commands_->onUp = [n] { n->bothUp(); };
    n->subscriber_->onUp = [n] {
        n->subscriber_->Subscribe(n->probeChannel_, [n](bool ok) { n->probeReady_ = ok; });
        n->resubscribe();
        n->bothUp();
    };
    n->subscriber_->onMessage = [n](const std::string& channel, const std::string& message) {
        if (channel == n->probeChannel_) {
            n->probeSeen(message);
            return;
        }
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
    downLogged_ = false;
    refusalLogged_ = false;
    connectedSince_ = std::chrono::steady_clock::now();
    rejoin_ = true;
    // A node that could not connect at first has lost nothing: it just connects.
    if (!first) {
        // The modules hear of it once the heartbeat said whether the node was claimed.
        reconnecting_ = true;
        beat();
        return;
    }
    logger::Printf("info", "cluster: node [{}] connected to Redis", settings_.nodeId);
    std::vector<std::function<void(const std::string&)>> gone;
    {
        std::lock_guard lock(mu_);
        gone = goneHandlers_;
    }
    beat();
    // What a former run under the same id left behind goes first; then the
    // modules register what they hold: members that came before the connection,
    // or while it was being made (Connected() holds before this runs).
    for (auto& h : gone) h(settings_.nodeId);
    tellReconnected();
}

void Node::tellReconnected() {
    std::vector<std::function<void()>> again;
    {
        std::lock_guard lock(mu_);
        again = reconnectHandlers_;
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
    checkProbe();
    if (!commands_->Up()) return;
    const bool mayClaim =
        connectedSince_ && std::chrono::steady_clock::now() - *connectedSince_ >= settings_.heartbeatTTL;
    runScript(kBeat, {Key("nodes"), HeartbeatKey(settings_.nodeId)},
              {Key("node:"), settings_.nodeId, std::to_string(settings_.heartbeatTTL.count()), mayClaim ? "1" : "0",
               std::exchange(rejoin_, false) ? "1" : "0"},
              [this](Reply r) { onBeat(r); });
}

void Node::onBeat(const Reply& r) {
    if (!r.Ok() || r.type != Reply::Type::Array || r.elements.size() != 2) return;
    const bool wasOutOfSet = r.elements[0].integer == 1;
    if (reconnecting_) {
        reconnecting_ = false;
        claimed_ = wasOutOfSet;
        logger::Printf("info", "cluster: connection to Redis {}:{} is back: registering local members again{}",
                       settings_.address.host, settings_.address.port,
                       claimed_ ? " (this node was no longer in the node set)" : "");
        tellReconnected();
    } else if (wasOutOfSet && beaten_) {
        // Claimed without the connection failing (beats late by a slow Redis or
        // a stalled node, or Redis emptied): its members were removed.
        claimed_ = true;
        rejoin_ = true;
        logger::Printf("error", "cluster: node [{}] had been claimed as dead: registering local members again",
                       settings_.nodeId);
        tellReconnected();
    }
    beaten_ = true;
    const Reply& claimed = r.elements[1];
    if (claimed.type != Reply::Type::Array || claimed.elements.empty()) return;
    std::vector<std::function<void(const std::string&)>> gone;
    {
        std::lock_guard lock(mu_);
        gone = goneHandlers_;
    }
    for (const auto& id : claimed.elements) {
        logger::Printf("info", "cluster: node [{}] stopped heart-beating: removing its members", id.text);
        for (auto& h : gone) h(id.text);
    }
}

// The subscription connection waits for no reply, so a silent one shows only
// through a message that does not come: one probe at a time, checked at each
// heartbeat. A probe that cannot be published (the command connection is down)
// is not seen either: a whole-link outage takes both connections down.
void Node::checkProbe() {
    const auto now = std::chrono::steady_clock::now();
    if (probeWaiting_ && now - probeSent_ > settings_.commandTimeout) {
        probeWaiting_ = false;
        probeMisses_.Add();
        subscriber_->Drop(fmt::format("no message on the subscription within {} ms",
                                      settings_.commandTimeout.count()));
        return;
    }
    if (probeWaiting_ || !probeReady_ || !subscriber_->Up() || !commands_->Up()) return;
    probeWaiting_ = true;
    probeSent_ = now;
    commands_->Command({"PUBLISH", probeChannel_, std::to_string(++probeSeq_)}, [](Reply) {});
}

void Node::probeSeen(const std::string& message) {
    if (message == std::to_string(probeSeq_)) probeWaiting_ = false;
}

void Node::Command(std::vector<std::string> args, RedisConnection::Handler done) {
    if (!isPublish(args)) {
        commands_->Command(std::move(args), std::move(done));
        return;
    }
    published_.Add();
    commands_->Command(std::move(args), [this, sent = std::chrono::steady_clock::now(), done = std::move(done)](Reply r) {
        publishLatency_.Observe(std::chrono::steady_clock::now() - sent);
        if (done) done(std::move(r));
    });
}

void Node::Script(const std::string& source, std::vector<std::string> keys, std::vector<std::string> args,
                  RedisConnection::Handler done) {
    published_.Add();
    runScript(source, std::move(keys), std::move(args),
              [this, sent = std::chrono::steady_clock::now(), done = std::move(done)](Reply r) {
                  publishLatency_.Observe(std::chrono::steady_clock::now() - sent);
                  if (done) done(std::move(r));
              });
}

// The command connection answers in order: once a PING queued now is answered,
// so is everything queued before it (a NOSCRIPT's second run aside).
bool Node::Flush(std::chrono::steady_clock::time_point deadline) {
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    commands_->Command({"PING"}, [answered](Reply) mutable {
        if (answered) std::exchange(answered, nullptr)->set_value();
    });
    return done.wait_until(deadline) == std::future_status::ready;
}

// A script's first use loads it ahead of its EVALSHA on the same connection,
// so that it meets no NOSCRIPT (which would send it again after commands queued
// meanwhile). The load is queued under the lock: a second caller that finds the
// script known queues its EVALSHA behind the load. Queuing only posts.
std::string Node::sha(const std::string& source) {
    std::lock_guard lock(scriptsMu_);
    auto it = scripts_.find(source);
    if (it != scripts_.end()) return it->second;
    it = scripts_.emplace(source, sha1Hex(source)).first;
    commands_->Command({"SCRIPT", "LOAD", source}, [](Reply) {});
    return it->second;
}

std::vector<std::string> Node::loadedScripts() {
    std::vector<std::string> sources;
    std::lock_guard lock(scriptsMu_);
    sources.reserve(scripts_.size());
    for (const auto& [source, digest] : scripts_) sources.push_back(source);
    return sources;
}

// After NOSCRIPT the script is loaded and sent once more, right behind the
// load: one round trip later than planned, so commands sent after it in the
// meantime have already run. That happens only after Redis lost its scripts
// (SCRIPT FLUSH) while connected: a reconnection loads them before use.
void Node::runScript(const std::string& source, std::vector<std::string> keys, std::vector<std::string> args,
                     RedisConnection::Handler done) {
    std::vector<std::string> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVALSHA");
    argv.push_back(sha(source));
    argv.push_back(std::to_string(keys.size()));
    for (auto& k : keys) argv.push_back(std::move(k));
    for (auto& a : args) argv.push_back(std::move(a));
    commands_->Command(argv, [this, source, argv, done = std::move(done)](Reply r) mutable {
        if (r.Ok() || !r.text.starts_with("NOSCRIPT")) {
            if (done) done(std::move(r));
            return;
        }
        commands_->Command({"SCRIPT", "LOAD", source}, [](Reply) {});
        commands_->Command(std::move(argv), std::move(done));
    });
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
