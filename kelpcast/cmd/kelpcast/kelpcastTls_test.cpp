// Whole runs of the real kelpcast binary against an HTTP/2-only stand-in for
// Google's token endpoint and FCM over TLS (a CA made for the test), directly
// and through a real CONNECT proxy.
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testPeers.hpp"
#include "testSupport.hpp"
#include "tlsPeers.hpp"

namespace kelpcast::testing {
namespace {

using nlohmann::json;

constexpr const char* kProject = "suite-push-tls";
constexpr const char* kClientEmail = "sender@suite-push-tls.iam.example.invalid";
// Long enough that the sends of a batch are visibly in flight together.
constexpr std::chrono::milliseconds kAnswerDelay{200};

class TlsDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        WriteServiceAccountKey(keyFile, key, kProject, kClientEmail, fcm.BaseURL() + "/token");
        std::vector<std::string> list;
        for (int i = 0; i < 100; ++i) list.push_back((i % 40 == 7 ? "unreg-" : "tok-") + std::to_string(i));
        sent = list;
        WriteFile(tokens, json{{"data", {{"type", "receive_dm"}}}, {"token", {{"ja", list}}}}.dump());
        WriteFile(dir / "7_ja.json", R"({"notification":{"title":"t","body":"b"}})");
    }

    RunResult run(std::map<std::string, std::optional<std::string>> extra = {}) {
        std::map<std::string, std::optional<std::string>> env = {
            {"GOOGLE_APPLICATION_CREDENTIALS", keyFile},
            {"KELPCAST_FCM_ENDPOINT", fcm.BaseURL()},
            {"KELPCAST_CA_FILE", ca.caFile},
            {"KELPCAST_RETRY_SECONDS", "0"},
        };
        for (auto& [k, v] : extra) env[k] = v;
        return RunKelpcast({"-f", tokens, "-l", dir / "push.log", "-failedTokens", failed, "-failedExec", "/bin/true"},
                           env);
    }

    // The batch went out whole, over HTTP/2, on one connection or a few, with
    // its sends in flight together; the unregistered tokens were recorded.
    void expectOneMultiplexedBatch(const RunResult& r) {
        EXPECT_EQ(r.exitStatus, 0) << ReadFile(dir / "push.log");
        json stats = fcm.Stop();
        EXPECT_EQ(stats["sends"], 100);
        EXPECT_EQ(stats["tokens"], 100);
        EXPECT_EQ(stats["nonH2"], 0);
        EXPECT_EQ(stats["tokenRequests"], 1);
        EXPECT_EQ(stats["refusals"], json::array());
        EXPECT_GE(stats["sessions"], 1);
        EXPECT_LE(stats["sessions"], 3);
        EXPECT_GE(stats["maxStreamsPerSession"], 50);
        EXPECT_EQ(ReadFile(failed), "unreg-7\nunreg-47\nunreg-87\n");
        EXPECT_FALSE(Exists(tokens));
    }

    TempDir dir;
    TestCA ca{dir};
    KeyPair key;
    H2FakeFCM fcm{dir, ca, key, kProject, kClientEmail, kAnswerDelay};
    std::string keyFile = dir / "service-account.json";
    std::string tokens = dir / "7_tokens.json";
    std::string failed = dir / "failed";
    std::vector<std::string> sent;
};

TEST_F(TlsDeliveryTest, BatchSharesOneHttp2ConnectionWithConcurrentStreams) {
    expectOneMultiplexedBatch(run());
}

TEST_F(TlsDeliveryTest, BatchGoesThroughTheConnectProxy) {
    TinyProxy proxy(dir);
    auto r = run({{"HTTPS_PROXY", proxy.URL()}});
    expectOneMultiplexedBatch(r);
    auto connects = proxy.Connects();
    ASSERT_FALSE(connects.empty());
    EXPECT_LE(connects.size(), 3u);
    for (const auto& c : connects) EXPECT_EQ(c, "CONNECT 127.0.0.1:" + std::to_string(fcm.Port()));
}

// Without the test CA the server is not trusted: nothing is sent, the run ends with 1.
TEST_F(TlsDeliveryTest, UntrustedServerGetsNothing) {
    auto r = run({{"KELPCAST_CA_FILE", std::nullopt}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(ReadFile(dir / "push.log").find("Invalid push message. tokens=100 count=0 Error=cannot get an OAuth "
                                              "access token: SSL peer certificate"),
              std::string::npos)
        << ReadFile(dir / "push.log");
    EXPECT_EQ(fcm.Stop()["sends"], 0);
    EXPECT_TRUE(Exists(tokens));
}

}  // namespace
}  // namespace kelpcast::testing
