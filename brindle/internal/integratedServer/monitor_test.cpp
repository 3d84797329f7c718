#include "brindle/internal/integratedServer/monitor.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::integratedServer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Received;
using testing::WsClient;
using Kind = Received::Kind;
using Samples = std::map<std::string, double>;  // "name{labels}" -> value

// The suite's web application: every /vode session "sid-<user>" is <user>'s,
// and the webhook lets every web-meeting connect in.
testhttp::Reply suite(const testhttp::RecordedRequest& r) {
    if (r.Path() == "/webhook") return testhttp::Reply::JSON(200, R"({"allowed":true})");
    const std::string cookie = r.Header("Cookie").value_or("");
    return testhttp::Reply::JSON(200, R"({"status":"ok","id":")" + cookie.substr(11) + R"(","user_type":"user"})");
}

Samples parse(const std::string& text) {
    Samples out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto blank = line.rfind(' ');
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// What promtool says of a scrape, and whether it passed.
std::pair<bool, std::string> promtoolCheck(const std::string& scrape) {
    const fs::path dir = fs::temp_directory_path() / ("brindle-promtool-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "scrape") << scrape;
    const std::string command = "promtool check metrics < " + (dir / "scrape").string() + " > " +
                                (dir / "out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "out");
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    return {status == 0, said};
}

class MonitorTest : public ::testing::Test {
protected:
    void Start(std::map<std::string, std::string> settings) {
        config::ResetForTest();
        settings.emplace("vodeCGIURL", backEnd.URL("/cgi"));
        settings.emplace("nodeWebhookURL", backEnd.URL("/webhook"));
        // Production timings: the clients here read only when a test step expects a message.
        auto [s, err] = testing::TestServer::Start({.hub = HubSettings{}, .config = settings});
        ASSERT_FALSE(err) << err.Text();
        server = std::move(s);
    }
    Result<testing::HttpReply> get(const std::string& path) {
        return testing::HttpExchange(server->Server().MonitorPort(), "GET", path);
    }
    Samples scrape() {
        auto [reply, err] = get("/metrics");
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(reply.status, 200);
        return parse(reply.body);
    }
    // Scrapes until the sample has the value (bounded); the last scrape.
    Samples scrapeUntil(const std::string& sample, double value) {
        Samples s;
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            s = scrape();
            if (s[sample] == value) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(s[sample], value) << sample;
        return s;
    }
    std::unique_ptr<WsClient> Connect(testing::ClientOptions o) {
        auto [c, err] = WsClient::Connect(server->Port(), std::move(o));
        EXPECT_FALSE(err) << err.Text();
        return std::move(c);
    }

    testhttp::TestServer backEnd{suite};
    std::unique_ptr<testing::TestServer> server;
};

TEST_F(MonitorTest, ScrapeFollowsRealSessionsAndPassesPromtool) {
    Start({{"monitorListen", "127.0.0.1:0"}});
    ASSERT_NE(server->Server().MonitorPort(), 0);
    const Samples before = scrape();

    auto vode = Connect({.path = "/vode"});
    auto signaling = Connect({.path = "/signaling", .protocols = {"echo-protocol"}});
    ASSERT_TRUE(vode && signaling);
    ASSERT_FALSE(vode->SendText(R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":"sid-alice","token":"t"}})"));
    EXPECT_EQ(vode->Receive(5s).data, R"({"type":"RECEIVE_AUTH_INFO"})");
    ASSERT_FALSE(signaling->SendText(R"({"action":"connect","connect_id":"C1","user_id":"bob","role":"chair",)"
                                     R"("metadata":"{\"session\":\"s\",\"token\":\"t\"}"})"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(signaling->Receive(5s).kind, Kind::Text);  // the reply and the notice

    const Samples live = scrapeUntil(R"(brindle_connections{module="webmeeting"})", 1);
    EXPECT_EQ(live.at(R"(brindle_connections{module="smartviewer"})"), 1);
    EXPECT_EQ(live.at(R"(brindle_connections{module="gptcollaboration"})"), 0);
    EXPECT_EQ(live.at(R"(brindle_meetings{module="webmeeting"})"), 1);
    auto moved = [&](const Samples& now, const std::string& sample) { return now.at(sample) - before.at(sample); };
    EXPECT_EQ(moved(live, R"(brindle_identifications_total{result="accepted"})"), 2);
    EXPECT_EQ(moved(live, R"(brindle_messages_received_total{module="smartviewer"})"), 1);
    EXPECT_EQ(moved(live, R"(brindle_messages_received_total{module="webmeeting"})"), 1);
    EXPECT_EQ(moved(live, R"(brindle_messages_sent_total{module="smartviewer"})"), 1);
    EXPECT_EQ(moved(live, R"(brindle_messages_sent_total{module="webmeeting"})"), 2);
    EXPECT_EQ(moved(live, R"(brindle_backend_request_duration_seconds_count{backend="suite"})"), 1);
    EXPECT_EQ(moved(live, R"(brindle_backend_request_duration_seconds_count{backend="webhook"})"), 1);
    EXPECT_EQ(live.at(R"(brindle_backend_requests_in_flight{backend="suite"})"), 0);
    EXPECT_GT(live.at("process_open_fds"), 0);
    EXPECT_GT(live.at("process_resident_memory_bytes"), 0);
    EXPECT_GT(live.at("process_start_time_seconds"), 1.7e9);

    // The format of a scrape with live sessions, as Prometheus' own checker reads it.
    auto [reply, err] = get("/metrics");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto [passed, said] = promtoolCheck(reply.body);
    EXPECT_TRUE(passed) << said << "\n" << reply.body;

    vode->Close(1000, 2s);
    signaling->Close(1000, 2s);
    const Samples after = scrapeUntil(R"(brindle_connections{module="webmeeting"})", 0);
    EXPECT_EQ(after.at(R"(brindle_connections{module="smartviewer"})"), 0);
    EXPECT_EQ(moved(after, R"(brindle_connection_closes_total{reason="peer_close"})"), 2);
    EXPECT_EQ(moved(after, R"(brindle_connection_closes_total{reason="other"})"), 0);
}

TEST_F(MonitorTest, HealthAnswersOnlyWhereConfiguredAndAllowed) {
    struct Case {
        std::map<std::string, std::string> settings;
        bool port;   // a monitoring port is opened
        int status;  // of /healthz and /metrics
    };
    for (const Case& c : std::vector<Case>{
             {{{"monitorListen", "127.0.0.1:0"}}, true, 200},
             {{{"monitorListen", "localhost:0"}, {"nodeAllowHosts", "10.0.0.1"}}, true, 403},
             {{}, false, 0},
         }) {
        SCOPED_TRACE(c.settings.empty() ? "no monitorListen" : c.settings.begin()->second);
        Start(c.settings);
        EXPECT_EQ(server->Server().MonitorPort() != 0, c.port);
        if (c.port) {
            for (const char* path : {"/healthz", "/metrics"}) {
                auto [reply, err] = get(path);
                ASSERT_FALSE(err) << err.Text();
                EXPECT_EQ(reply.status, c.status) << path;
            }
            if (c.status == 200) {
                EXPECT_EQ(get("/healthz").value.body, "ok\n");
            }
        }
        server->Stop();
    }
}

}  // namespace
}  // namespace brindle::integratedServer
