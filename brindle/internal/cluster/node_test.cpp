// The node's liveness against a real redis-server: a link that black-holes
// (through a relay), Redis paused beyond the heartbeat's lifetime, and scripts
// after Redis lost them.
#include "brindle/internal/cluster/node.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "brindle/internal/cluster/testing/redisServer.hpp"
#include "brindle/internal/cluster/testing/relay.hpp"

namespace brindle::cluster {
namespace {

using testing::RedisServer;
using testing::Relay;
using testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short timings, so that outages longer than the heartbeat's lifetime take a second.
ClusterSettings fast(uint16_t port, const std::string& id) {
    ClusterSettings s;
    s.address = {"127.0.0.1", port, 0};
    s.nodeId = id;
    s.heartbeatEvery = 200ms;
    s.heartbeatTTL = 1000ms;
    s.commandTimeout = 500ms;
    s.connectTimeout = 500ms;
    s.reconnectFirst = 20ms;
    s.reconnectLast = 200ms;
    return s;
}

// A node and what it was told: the ids reported gone (its own at start left
// out), reconnections, and the messages of channel "ch" (subscribed once connected).
struct Watched {
    Watched(uint16_t port, const std::string& id) {
        node = Node::Start(fast(port, id));
        node->OnNodeGone([this, id](const std::string& gone) {
            std::lock_guard lock(mu);
            if (gone != id) goneIds.push_back(gone);
        });
        node->OnReconnected([this] { reconnects.fetch_add(1); });
        node->Listen(
            "ch",
            [this](const std::string& m) {
                std::lock_guard lock(mu);
                messages.push_back(m);
            },
            nullptr);
    }
    std::vector<std::string> gone() {
        std::lock_guard lock(mu);
        return goneIds;
    }
    bool received(const std::string& m) {
        std::lock_guard lock(mu);
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    }

    std::mutex mu;
    std::vector<std::string> goneIds;
    std::vector<std::string> messages;
    std::atomic<int> reconnects{0};
    // Last: stopped first, before what its callbacks touch.
    std::shared_ptr<Node> node;
};

// The ids of Redis's clients that hold subscriptions.
std::set<std::string> subscribedClients(const RedisServer& redis) {
    std::set<std::string> ids;
    std::istringstream lines(redis.Cli({"CLIENT", "LIST"}));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" sub=0 ") != std::string::npos) continue;
        auto start = line.find("id=");
        if (start == std::string::npos) continue;
        ids.insert(line.substr(start + 3, line.find(' ', start) - start - 3));
    }
    return ids;
}

// A link that keeps TCP up and passes nothing: the node notices by the deadline
// (a command fails instead of waiting forever) and by its probe (the silent
// subscription is replaced), is claimed by a healthy node once its heartbeat
// expired, and after the link heals is told so and hears its channel again.
TEST(Node, BlackHoledLinkIsNoticedAndHealed) {
    RedisServer redis;
    Relay relay(redis.Port());
    Watched cutOff(relay.Port(), "cut-off"), healthy(redis.Port(), "healthy");
    // The first connection tells the modules too (they register what came before it).
    ASSERT_TRUE(WaitUntil([&] { return cutOff.reconnects == 1 && healthy.reconnects == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return redis.Cli({"PUBSUB", "NUMSUB", "ch"}) == "ch\n2"; }));
    const std::set<std::string> before = subscribedClients(redis);

    relay.BlackHole();
    const auto cutAt = Clock::now();
    std::atomic<bool> failed{false};
    std::atomic<int64_t> failedAfterMs{0};
    cutOff.node->Command({"PING"}, [&](Reply r) {
        failedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cutAt).count();
        failed = !r.Ok();
    });
    ASSERT_TRUE(WaitUntil([&] { return failedAfterMs > 0; }, 5s)) << "a command on a silent link never ended";
    EXPECT_TRUE(failed);
    EXPECT_LT(failedAfterMs, 500 + 1000) << "the deadline is 500 ms";
    ASSERT_TRUE(WaitUntil([&] { return cutOff.node->RedisLink() == Node::Link::Lost; }, 2s));
    EXPECT_GE(cutOff.node->DeadlineMisses(), 1u);
    // Indistinguishable from a dead node: the healthy one claims it.
    ASSERT_TRUE(WaitUntil([&] { return healthy.gone() == std::vector<std::string>{"cut-off"}; }, 5s));

    relay.Pass();
    ASSERT_TRUE(WaitUntil([&] { return cutOff.reconnects == 2 && cutOff.node->Connected(); }));
    EXPECT_TRUE(cutOff.node->WasClaimed());
    // Only the healthy node's subscription is older than the outage.
    ASSERT_TRUE(WaitUntil([&] {
        std::set<std::string> now = subscribedClients(redis), kept;
        std::set_intersection(before.begin(), before.end(), now.begin(), now.end(), std::inserter(kept, kept.end()));
        return kept.size() == 1 && now.size() == 2;
    }));
    ASSERT_TRUE(WaitUntil([&] {
        healthy.node->Command({"PUBLISH", "ch", "after"}, [](Reply) {});
        return cutOff.received("after");
    }));
    EXPECT_TRUE(healthy.gone() == std::vector<std::string>{"cut-off"});
    EXPECT_TRUE(cutOff.gone().empty());
}

// Redis paused (SIGSTOP) longer than the heartbeat's lifetime: every key has
// expired when it resumes, yet neither live node is claimed, and a node that
// stopped (killed: its keys left behind) during the pause is claimed, once.
TEST(Node, PauseBeyondTheHeartbeatLifetimeClaimsOnlyTheDead) {
    RedisServer redis;
    Watched a(redis.Port(), "a"), b(redis.Port(), "b");
    ASSERT_TRUE(WaitUntil([&] { return a.reconnects == 1 && b.reconnects == 1; }));
    // Claims are on: a node stopped now is claimed by one of the others.
    {
        Watched early(redis.Port(), "early");
        ASSERT_TRUE(WaitUntil([&] { return redis.Cli({"SISMEMBER", "brindle:nodes", "early"}) == "1"; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return a.gone().size() + b.gone().size() == 1; }));
    auto dies = std::make_unique<Watched>(redis.Port(), "dies");
    ASSERT_TRUE(WaitUntil([&] { return redis.Cli({"SISMEMBER", "brindle:nodes", "dies"}) == "1"; }));

    ASSERT_EQ(::kill(redis.Pid(), SIGSTOP), 0);
    const auto stoppedAt = Clock::now();
    dies.reset();
    ASSERT_TRUE(WaitUntil([&] {
        return Clock::now() - stoppedAt > 2500ms && !a.node->Connected() && !b.node->Connected();
    }));
    ASSERT_EQ(::kill(redis.Pid(), SIGCONT), 0);

    ASSERT_TRUE(WaitUntil([&] { return a.gone().size() + b.gone().size() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return a.reconnects >= 2 && b.reconnects >= 2; }));
    std::vector<std::string> all = a.gone();
    for (auto& id : b.gone()) all.push_back(id);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"dies", "early"}));
    EXPECT_FALSE(a.node->WasClaimed());
    EXPECT_FALSE(b.node->WasClaimed());
    EXPECT_EQ(redis.Cli({"SMEMBERS", "brindle:nodes"}).find("dies"), std::string::npos);
}

// Scripts go by SHA1; after Redis flushed its scripts a script still runs
// (loaded again), and no call sends the source with EVAL.
TEST(Node, ScriptsRunBySha1AndSurviveAFlush) {
    RedisServer redis;
    auto node = Node::Start(fast(redis.Port(), "n"));
    ASSERT_TRUE(WaitUntil([&] { return node->Connected(); }));
    auto run = [&](const std::string& arg) {
        std::promise<Reply> p;
        auto f = p.get_future();
        node->Script("return ARGV[1]", {}, {arg}, [&p](Reply r) { p.set_value(std::move(r)); });
        return f.get();
    };
    EXPECT_EQ(run("first").text, "first");
    EXPECT_EQ(redis.Cli({"SCRIPT", "FLUSH"}), "OK");
    for (int i = 0; i < 5; ++i) {
        Reply r = run(std::to_string(i));
        EXPECT_TRUE(r.Ok()) << r.text;
        EXPECT_EQ(r.text, std::to_string(i));
    }
    const std::string stats = redis.Cli({"INFO", "commandstats"});
    EXPECT_NE(stats.find("cmdstat_evalsha:"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("cmdstat_eval:"), std::string::npos) << stats;
    EXPECT_GE(node->PublicationsSent(), 6u);
    EXPECT_GE(node->PublishLatency().Read().cumulative.back(), 6u);
}

// A script's first use keeps its place among the commands sent after it: the
// publications of a module's first notice and of the ones right behind it.
TEST(Node, FirstUseOfAScriptKeepsItsOrder) {
    RedisServer redis;
    auto node = Node::Start(fast(redis.Port(), "n"));
    ASSERT_TRUE(WaitUntil([&] { return node->Connected(); }));
    std::promise<void> last;
    node->Script("return redis.call('RPUSH', KEYS[1], ARGV[1])", {"order"}, {"script"}, nullptr);
    node->Command({"RPUSH", "order", "command"}, [&last](Reply) { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(redis.Cli({"LRANGE", "order", "0", "-1"}), "script\ncommand");
}

}  // namespace
}  // namespace brindle::cluster
