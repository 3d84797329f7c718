// A cluster node that cannot use Redis: brindle processes of this build and a
// real redis-server, watched through the monitoring port, the logs and the console.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brindle/internal/cluster/testing/brindleNode.hpp"
#include "brindle/internal/cluster/testing/redisServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace brindle::integratedServer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cluster::testing::BrindleNode;
using cluster::testing::FreePort;
using cluster::testing::RedisServer;
using cluster::testing::WaitUntil;

constexpr const char* kDegraded = "degraded: cluster\n";
constexpr const char* kConsoleWarning = "brindle: warning: cluster: ";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ClusterReadiness : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("brindle-readiness-" + std::to_string(::getpid()));
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A node with a monitoring port, started without waiting for Redis; returns
    // once the monitoring port answers.
    std::unique_ptr<BrindleNode> start(const std::string& id, const std::string& redisUrl,
                                       BrindleNode::Settings settings = {}) {
        monitorPort_ = FreePort();
        settings["monitorListen"] = "127.0.0.1:" + std::to_string(monitorPort_);
        auto node = std::make_unique<BrindleNode>(root_, id, redisUrl, settings, BrindleNode::Wait::No);
        EXPECT_TRUE(WaitUntil([&] { return get("/healthz").status == 200; }, 20s)) << node->Console();
        return node;
    }
    testing::HttpReply get(const std::string& path) {
        return testing::HttpExchange(monitorPort_, "GET", path, {}, {}, {}, 2s).value;
    }
    // Polls /readyz until it answers `status` (bounded); the last answer.
    testing::HttpReply readyUntil(int status) {
        testing::HttpReply last;
        WaitUntil([&] { return (last = get("/readyz")).status == status; }, 10s);
        return last;
    }
    bool gaugeSays(int value) {
        return get("/metrics").body.find("\nbrindle_cluster_redis_connected " + std::to_string(value) + "\n") !=
               std::string::npos;
    }

    fs::path root_;
    uint16_t monitorPort_ = 0;
};

// Redis away at start: not ready, told once on the console and in error.log
// without calling it a loss; ready once Redis answers; not ready again when it goes.
TEST_F(ClusterReadiness, FollowsRedisFromAStartWithoutIt) {
    RedisServer redis;
    redis.Stop();
    auto node = start("n1", redis.Url());
    const std::string where = "Redis 127.0.0.1:" + std::to_string(redis.Port());

    testing::HttpReply ready = readyUntil(503);
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, kDegraded);
    EXPECT_EQ(get("/healthz").body, "ok\n");  // liveness is not readiness
    EXPECT_TRUE(gaugeSays(0));
    ASSERT_TRUE(WaitUntil([&] { return node->Console().find(kConsoleWarning) != std::string::npos; }))
        << node->Console();
    EXPECT_NE(node->Console().find(std::string(kConsoleWarning) + "cannot connect to " + where + ": ["),
              std::string::npos)
        << node->Console();
    EXPECT_NE(node->ErrorLog().find("cluster: cannot connect to " + where), std::string::npos) << node->ErrorLog();
    EXPECT_EQ(node->ErrorLog().find("lost"), std::string::npos) << node->ErrorLog();

    ASSERT_TRUE(redis.Start());
    ready = readyUntil(200);
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ok\n");
    EXPECT_TRUE(gaugeSays(1));
    EXPECT_NE(node->InfoLog().find("cluster: node [n1] connected to Redis"), std::string::npos) << node->InfoLog();
    EXPECT_EQ(node->InfoLog().find("is back"), std::string::npos) << node->InfoLog();

    redis.Stop();
    ready = readyUntil(503);
    EXPECT_EQ(ready.body, kDegraded);
    EXPECT_TRUE(WaitUntil([&] { return node->ErrorLog().find("connection to " + where + " lost") != std::string::npos; }))
        << node->ErrorLog();
    EXPECT_EQ(count(node->Console(), kConsoleWarning), 1u) << node->Console();
    EXPECT_EQ(get("/healthz").status, 200);
}

// Redis refuses the credentials, wrong or missing, also when it comes up only
// after the node started: the log says so, and never shows the password; the
// node is not ready.
TEST_F(ClusterReadiness, RefusedCredentialsAreNamed) {
    RedisServer redis("right-pw-7f");
    struct Case {
        const char* id;
        BrindleNode::Settings settings;
        bool redisLate;  // Redis starts after the node
    };
    for (const Case& c : {Case{"wrong", {{"clusterRedisPassword", "wrong-pw-3c"}}, false},
                          Case{"none", {}, false},
                          Case{"wrong-late", {{"clusterRedisPassword", "wrong-pw-3c"}}, true}}) {
        SCOPED_TRACE(c.id);
        if (c.redisLate) redis.Stop();
        auto node = start(c.id, redis.Url(), c.settings);
        if (c.redisLate) {
            ASSERT_TRUE(WaitUntil([&] { return node->ErrorLog().find("cannot connect") != std::string::npos; }));
            ASSERT_TRUE(redis.Start());
        }
        const std::string named = "authentication refused: check clusterRedisPassword";
        ASSERT_TRUE(WaitUntil([&] { return node->ErrorLog().find(named) != std::string::npos; })) << node->ErrorLog();
        EXPECT_EQ(count(node->ErrorLog(), named), 1u) << node->ErrorLog();
        EXPECT_NE(node->Console().find(std::string(kConsoleWarning) + "Redis 127.0.0.1:" +
                                       std::to_string(redis.Port()) + ": " + named),
                  std::string::npos)
            << node->Console();
        EXPECT_EQ(node->ErrorLog().find("lost"), std::string::npos) << node->ErrorLog();
        testing::HttpReply ready = readyUntil(503);
        EXPECT_EQ(ready.status, 503);
        EXPECT_EQ(ready.body, kDegraded);
        EXPECT_TRUE(gaugeSays(0));
        for (const std::string& text : {node->ErrorLog(), node->InfoLog(), node->Console()}) {
            EXPECT_EQ(text.find("wrong-pw-3c"), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace brindle::integratedServer
