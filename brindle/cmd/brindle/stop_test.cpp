// How the real brindle binary ends on SIGTERM: at once by default, or after a
// graceful stop when shutdownGraceSeconds is set.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindle/cmd/brindle/testing/installation.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = brindle::integratedServer::testing;
using namespace std::chrono_literals;
using brindle::testhttp::RecordedRequest;
using brindle::testhttp::Reply;
using brindle::testhttp::TestServer;
using brindle::testing::Install;
using brindle::testing::listeningPort;
using brindle::testing::Outcome;
using brindle::testing::slurp;

// The monitoring port from its start-up line (bounded wait: it follows "listening on").
std::optional<uint16_t> monitorPort(const fs::path& log) {
    for (int i = 0; i < 250; ++i) {
        std::smatch m;
        std::string text = slurp(log);
        if (std::regex_search(text, m, std::regex(R"(monitoring on \S+:(\d+) \()"))) {
            return static_cast<uint16_t>(std::stoi(m[1]));
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// A brindle whose assistant relays go to stand-ins: the chat service answers
// after a second, the suite's assistant program stores what it is sent.
class Stop : public ::testing::Test {
protected:
    void SetUp() override {
        chat = std::make_unique<TestServer>([](const RecordedRequest&) {
            Reply r = Reply::JSON(200, R"({"id":"c1","object":"chat.completion","created":1700000000,)"
                                       R"("choices":[{"index":0,"finish_reason":"stop",)"
                                       R"("message":{"role":"assistant","content":"the answer"}}]})");
            r.delay = 1s;
            return r;
        });
        suite = std::make_unique<TestServer>(
            [](const RecordedRequest&) { return Reply::JSON(200, R"({"id":"answer-7","status":"ok"})"); });
        logDir = in.root() / "logs";
    }

    void configure(const std::string& extra) {
        in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\nnodeWebhookURL=" +
                       suite->URL("/cgi-bin/tvxa/zvmtgrwebhook.cgi") + "\n" + extra);
    }

    // A relay accepted by the server and waiting for the chat service's answer.
    void relayInFlight(uint16_t port) {
        std::string body = R"({"data":{"url":"","session":"SID1","token":"TOKEN1","endpoint":")" +
                           chat->URL("/v1/chat/completions") +
                           R"(","access_key":"KEY1","model":"m","messages":[{"from":"user","content":"Hello?"}]}})";
        auto [reply, err] = ws::HttpExchange(port, "POST", "/gpt-content-send", {}, body);
        ASSERT_FALSE(err) << err.Text();
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_EQ(chat->WaitForRequests(1).size(), 1u);
    }

    // One client on each WebSocket path whose module keeps it open while it identifies.
    std::vector<std::unique_ptr<ws::WsClient>> clients(uint16_t port) {
        std::vector<std::unique_ptr<ws::WsClient>> out;
        for (auto options : {ws::ClientOptions{.path = "/vode"},
                             ws::ClientOptions{.path = "/signaling", .protocols = {"echo-protocol"}}}) {
            auto [client, err] = ws::WsClient::Connect(port, options);
            EXPECT_FALSE(err) << err.Text();
            if (client) out.push_back(std::move(client));
        }
        return out;
    }

    // The answers the suite's assistant program was sent (the webhook hears of
    // signalling connections too); waits (bounded) until there is one.
    std::vector<RecordedRequest> saves(std::chrono::milliseconds wait = 0ms) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::vector<RecordedRequest> out;
            for (auto& r : suite->Requests()) {
                if (r.Path() == "/cgi-bin/tvxa/tvxargpt.cgi") out.push_back(r);
            }
            if (!out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
            std::this_thread::sleep_for(20ms);
        }
    }

    Install in;
    fs::path logDir;
    std::unique_ptr<TestServer> chat, suite;
};

TEST_F(Stop, GracefulStopClosesWebSocketsWithGoingAwayAndFinishesAcceptedRelays) {
    configure("shutdownGraceSeconds=10\nmonitorListen=127.0.0.1:0\n");
    std::vector<ws::Received> closes;
    bool refusedAfterwards = false;
    int healthBefore = 0, healthDuring = 0;
    size_t savedWhileRunning = 0;
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t pid) {
        auto port = listeningPort(logDir / "redudev.log");
        ASSERT_TRUE(port);
        auto monitor = monitorPort(logDir / "redudev.log");
        ASSERT_TRUE(monitor);
        healthBefore = ws::HttpExchange(*monitor, "GET", "/healthz", {}, {}).value.status;
        auto open = clients(*port);
        relayInFlight(*port);
        ASSERT_TRUE(saves().empty());

        kill(pid, SIGTERM);
        for (auto& c : open) closes.push_back(c->Receive(5s));
        // The port closes before the connections are asked to go.
        refusedAfterwards = static_cast<bool>(ws::HttpExchange(*port, "GET", "/nothing", {}, {}, {}, 2s).err);
        // The monitoring port stays while the relay finishes, and says the server no longer listens.
        healthDuring = ws::HttpExchange(*monitor, "GET", "/healthz", {}, {}).value.status;
        // The relay's answer reaches the suite while the process waits for it.
        savedWhileRunning = saves(10s).size();
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before the relay was stored";
    });
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(closes.size(), 2u);
    for (const auto& r : closes) {
        EXPECT_EQ(r.kind, ws::Received::Kind::Closed) << r.data;
        EXPECT_EQ(r.closeCode, 1001);
    }
    EXPECT_TRUE(refusedAfterwards);
    EXPECT_EQ(healthBefore, 200);
    EXPECT_EQ(healthDuring, 503);
    ASSERT_EQ(savedWhileRunning, 1u);
    auto saved = saves().at(0);
    EXPECT_NE(saved.body.find("content=the+answer"), std::string::npos) << saved.body;
    EXPECT_NE(saved.body.find("failure=off"), std::string::npos) << saved.body;

    std::string info = slurp(logDir / "redudev.log");
    EXPECT_NE(info.find("] graceful stop: not accepting connections; closing [2] WebSocket connections (1001) and "
                        "waiting up to [10] s for them and for [1] assistant relays\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find(" ms: WebSocket connections still open [0], assistant relays unfinished [0]\n"),
              std::string::npos)
        << info;
}

// Without a grace the process ends at once: no close frame, and the relay under
// way is dropped before its answer is stored.
TEST_F(Stop, WithoutGraceTheProcessEndsAtOnce) {
    configure("");
    std::vector<std::unique_ptr<ws::WsClient>> open;
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t) {
        auto port = listeningPort(logDir / "redudev.log");
        ASSERT_TRUE(port);
        open = clients(*port);
        relayInFlight(*port);
    });
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(open.size(), 2u);
    for (auto& c : open) {
        auto r = c->Receive(5s);
        EXPECT_NE(r.kind, ws::Received::Kind::Closed) << "a close frame " << r.closeCode;
        EXPECT_NE(r.kind, ws::Received::Kind::Timeout);
    }
    EXPECT_TRUE(saves().empty());
    EXPECT_EQ(slurp(logDir / "redudev.log").find("graceful stop"), std::string::npos);
}

}  // namespace
