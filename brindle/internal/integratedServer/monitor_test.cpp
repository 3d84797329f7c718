/*
 * Drives a real server over loopback sockets and checks what its monitoring port reports.
 * MonitorTest::Start points a fresh configuration at a stub back end and starts the server; the
 * tests then open WebSocket sessions on the main port and read /metrics into a map of samples.
 * Counters are compared as differences from an earlier scrape, while values that settle late are
 * polled with scrapeUntil. ClusterMonitorTest adds a Redis server of its own, which must run
 * before the node starts. The last test holds one scrape against the dashboard, the alert rules
 * and the operations guide in the source tree.
 */
#include "brindle/internal/integratedServer/monitor.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brindle/internal/cluster/testing/redisServer.hpp"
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
    // Takes what follows the first 11 characters of the Cookie header as the user's id. The header
    // must be at least that long: substr throws out_of_range on a shorter one, and so on the empty
    // string that stands for a missing header.
    return testhttp::Reply::JSON(200, R"({"status":"ok","id":")" + cookie.substr(11) + R"(","user_type":"user"})");
}

// Turns a scrape into samples keyed by name and labels exactly as printed, so lookups must spell
// the labels in the same order. For example, brindle_meetings{module="webmeeting"} 1 becomes that
// name with its braces, mapped to 1.0.
Samples parse(const std::string& text) {
    Samples out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The last blank separates the value, because a label value may itself contain blanks.
        // This relies on lines without the optional timestamp, which would otherwise be read as
        // the value.
        auto blank = line.rfind(' ');
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// What promtool says of a scrape, and whether it passed.
std::pair<bool, std::string> promtoolCheck(const std::string& scrape) {
    // The process id keeps test processes that run side by side out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("brindle-promtool-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the scrape is on disk before
    // promtool reads it.
    std::ofstream(dir / "scrape") << scrape;
    const std::string command = "promtool check metrics < " + (dir / "scrape").string() + " > " +
                                (dir / "out").string() + " 2>&1";
    // Only exit status 0 passes; a shell that cannot find promtool returns another status, so the
    // tool must be installed for these tests.
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "out");
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    return {status == 0, said};
}

class MonitorTest : public ::testing::Test {
protected:
    // Starts the server with the given settings on top of a reset configuration, so nothing
    // carries over from an earlier case. emplace leaves an existing key alone: a test may pass its
    // own vodeCGIURL or nodeWebhookURL and keep it.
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
        // Expectations rather than assertions, since a function that returns a value cannot use
        // ASSERT. After a failed exchange the test goes on with whatever samples the body gave.
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(reply.status, 200);
        return parse(reply.body);
    }
    // Scrapes until the sample has the value (bounded); the last scrape.
    Samples scrapeUntil(const std::string& sample, double value) {
        Samples s;
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            s = scrape();
            // operator[] adds a missing sample as 0, also to the map that is returned. Waiting for
            // 0 is therefore met by an absent sample too, and a later at() on the same name finds
            // it.
            if (s[sample] == value) break;
            std::this_thread::sleep_for(20ms);
        }
        // Repeats the comparison after the loop, so running out of the 5 seconds is reported as a
        // failure that names the sample.
        EXPECT_EQ(s[sample], value) << sample;
        return s;
    }
    std::unique_ptr<WsClient> Connect(testing::ClientOptions o) {
        auto [c, err] = WsClient::Connect(server->Port(), std::move(o));
        EXPECT_FALSE(err) << err.Text();
        // The move is needed: c is a structured binding, which a return statement does not move
        // from by itself, and a unique_ptr cannot be copied.
        return std::move(c);
    }

    // Declared before server and so destroyed after it: the back end is still there while the
    // server shuts down.
    testhttp::TestServer backEnd{suite};
    std::unique_ptr<testing::TestServer> server;
};

TEST_F(MonitorTest, ScrapeFollowsRealSessionsAndPassesPromtool) {
    Start({{"monitorListen", "127.0.0.1:0"}});
    ASSERT_NE(server->Server().MonitorPort(), 0);
    // The baseline for the counters, taken before the first session, so that counts already
    // present in the process do not disturb the expected differences.
    const Samples before = scrape();

    auto vode = Connect({.path = "/vode"});
    auto signaling = Connect({.path = "/signaling", .protocols = {"echo-protocol"}});
    ASSERT_TRUE(vode && signaling);
    ASSERT_FALSE(vode->SendText(R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":"sid-alice","token":"t"}})"));
    // Waiting for this answer puts the identification, and the suite request behind it, before the
    // scrapes that count them.
    EXPECT_EQ(vode->Receive(5s).data, R"({"type":"RECEIVE_AUTH_INFO"})");
    // The metadata is a JSON document inside a JSON string, hence the escaped quotes.
    ASSERT_FALSE(signaling->SendText(R"({"action":"connect","connect_id":"C1","user_id":"bob","role":"chair",)"
                                     R"("metadata":"{\"session\":\"s\",\"token\":\"t\"}"})"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(signaling->Receive(5s).kind, Kind::Text);  // the reply and the notice

    // Gauges are compared as absolute values, unlike the counters below, because they describe the
    // sessions open now.
    const Samples live = scrapeUntil(R"(brindle_connections{module="webmeeting"})", 1);
    EXPECT_EQ(live.at(R"(brindle_connections{module="smartviewer"})"), 1);
    EXPECT_EQ(live.at(R"(brindle_connections{module="gptcollaboration"})"), 0);
    EXPECT_EQ(live.at(R"(brindle_meetings{module="webmeeting"})"), 1);
    // at() throws on a missing sample, so this also demands that the series was exported in the
    // first scrape, before the event it counts had happened.
    auto moved = [&](const Samples& now, const std::string& sample) { return now.at(sample) - before.at(sample); };
    // Two identifications: alice's SEND_AUTH_INFO, answered by the suite, and bob's connect,
    // admitted by the webhook. The back end counts below show the same pair as one request each.
    EXPECT_EQ(moved(live, R"(brindle_identifications_total{result="accepted"})"), 2);
    EXPECT_EQ(moved(live, R"(brindle_messages_received_total{module="smartviewer"})"), 1);
    EXPECT_EQ(moved(live, R"(brindle_messages_received_total{module="webmeeting"})"), 1);
    EXPECT_EQ(moved(live, R"(brindle_messages_sent_total{module="smartviewer"})"), 1);
    // The two messages received above: the reply to connect and the notice.
    EXPECT_EQ(moved(live, R"(brindle_messages_sent_total{module="webmeeting"})"), 2);
    EXPECT_EQ(moved(live, R"(brindle_backend_request_duration_seconds_count{backend="suite"})"), 1);
    EXPECT_EQ(moved(live, R"(brindle_backend_request_duration_seconds_count{backend="webhook"})"), 1);
    EXPECT_EQ(live.at(R"(brindle_backend_requests_in_flight{backend="suite"})"), 0);
    EXPECT_GT(live.at("process_open_fds"), 0);
    EXPECT_GT(live.at("process_resident_memory_bytes"), 0);
    // The start time counts seconds from the Unix epoch; a time measured from boot would fall far
    // below this bound.
    EXPECT_GT(live.at("process_start_time_seconds"), 1.7e9);
    EXPECT_GT(live.at("process_cpu_seconds_total"), 0);
    EXPECT_EQ(live.at(R"(brindle_build_info{version="1.0.1.0"})"), 1);  // as brindle -v prints it
    EXPECT_EQ(live.count("brindle_cluster_redis_connected"), 0u) << "no cluster, no Redis families";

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
    // Both sessions were closed by their clients, so both count as peer_close and the catch-all
    // reason must not move.
    EXPECT_EQ(moved(after, R"(brindle_connection_closes_total{reason="peer_close"})"), 2);
    EXPECT_EQ(moved(after, R"(brindle_connection_closes_total{reason="other"})"), 0);
}

TEST_F(MonitorTest, HealthAnswersOnlyWhereConfiguredAndAllowed) {
    struct Case {
        std::map<std::string, std::string> settings;
        bool port;   // a monitoring port is opened
        int status;  // of /healthz, /readyz and /metrics
    };
    for (const Case& c : std::vector<Case>{
             {{{"monitorListen", "127.0.0.1:0"}}, true, 200},
             {{{"monitorListen", "localhost:0"}, {"monitorAllowHosts", "10.0.0.1"}}, true, 403},
             {{{"monitorListen", "localhost:0"}, {"nodeAllowHosts", "10.0.0.1"}}, true, 200},
             {{}, false, 0},
         }) {
        SCOPED_TRACE(c.settings.empty() ? "no monitorListen" : c.settings.begin()->second);
        Start(c.settings);
        // MonitorPort() is 0 when no monitoring listener was opened; with one, it is the port that
        // the system picked for the configured 0.
        EXPECT_EQ(server->Server().MonitorPort() != 0, c.port);
        if (c.port) {
            for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
                auto [reply, err] = get(path);
                ASSERT_FALSE(err) << err.Text();
                EXPECT_EQ(reply.status, c.status) << path;
            }
            if (c.status == 200) {
                EXPECT_EQ(get("/healthz").value.body, "ok\n");
                EXPECT_EQ(get("/readyz").value.body, "ok\n");  // alone, nothing else to wait for
            }
        }
        // Start resets the configuration before it replaces the old server, so the running one is
        // stopped first.
        server->Stop();
    }
}

// The monitoring port and the suite's routes admit different peers: a scraper let
// in reaches no /api, and a host of the suite no /metrics unless listed for both.
TEST_F(MonitorTest, MonitorAllowHostsGuardsTheMonitoringPortAlone) {
    constexpr const char* suiteHost = "127.0.0.2";
    constexpr const char* scraper = "127.0.0.3";
    Start({{"monitorListen", "127.0.0.1:0"}, {"nodeAllowHosts", suiteHost}, {"monitorAllowHosts", scraper}});
    const uint16_t monitorPort = server->Server().MonitorPort(), mainPort = server->Port();
    ASSERT_NE(monitorPort, 0);
    struct Case {
        const char* from;
        bool monitor;  // the monitoring port, else the main one
        const char* method;
        const char* path;
        bool refused;  // 403
    };
    for (const Case& c : std::vector<Case>{
             {suiteHost, true, "GET", "/metrics", true},
             {suiteHost, true, "GET", "/healthz", true},
             {scraper, true, "GET", "/metrics", false},
             {scraper, true, "GET", "/healthz", false},
             {"127.0.0.1", true, "GET", "/metrics", true},
             {scraper, false, "GET", "/api", true},
             {scraper, false, "POST", "/gpt-content-send", true},
             {suiteHost, false, "GET", "/api", false},
         }) {
        SCOPED_TRACE(
            fmt::format("{} {} {} on the {} port", c.from, c.method, c.path, c.monitor ? "monitoring" : "main"));
        auto [reply, err] = testing::HttpExchangeFrom(c.from, c.monitor ? monitorPort : mainPort, c.method, c.path);
        ASSERT_FALSE(err) << err.Text();
        if (c.refused) {
            EXPECT_EQ(reply.status, 403);
        } else {
            // On the main port it is enough to get past the guard: what the route answers to this
            // bare request does not matter, as long as it is not 403.
            EXPECT_NE(reply.status, 403);
            if (c.monitor) {
                EXPECT_EQ(reply.status, 200);
            }
        }
    }
}

// The families of a scrape, a histogram's _bucket, _sum and _count included.
std::set<std::string> familiesOf(const std::string& scrape) {
    std::set<std::string> names;
    std::istringstream in(scrape);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string hash, keyword, name, type;
        // Keeps lines such as "# TYPE x histogram". Sample lines with fewer than four words fail
        // the extraction, and HELP lines fall out by their keyword.
        if (!(words >> hash >> keyword >> name >> type) || hash != "#" || keyword != "TYPE") continue;
        names.insert(name);
        // A histogram is declared once under its base name but sampled under three others, and
        // queries use those. From x this adds x_bucket, x_sum and x_count.
        if (type == "histogram") names.insert({name + "_bucket", name + "_sum", name + "_count"});
    }
    return names;
}

// The metric names in a PromQL expression: brindle's own, the process's, and
// Prometheus' `up`.
std::vector<std::string> metricsIn(const std::string& expr) {
    // An underscore is a word character, so \b keeps "up" from matching inside a longer name. From
    // rate(brindle_messages_sent_total[5m]) only the metric is taken, not the function or the
    // range.
    static const std::regex name(R"(\b((brindle|process)_[a-z0-9_]+|up)\b)");
    std::vector<std::string> out;
    for (std::sregex_iterator it(expr.begin(), expr.end(), name), end; it != end; ++it) out.push_back(it->str());
    return out;
}

// Walks the document to its full depth and gathers the strings under "expr" and "definition",
// wherever they are nested. Scalars end the recursion.
void collectExprs(const nlohmann::json& j, std::vector<std::string>& out) {
    if (j.is_object()) {
        for (const auto& [key, value] : j.items()) {
            if ((key == "expr" || key == "definition") && value.is_string()) out.push_back(value.get<std::string>());
            collectExprs(value, out);
        }
    } else if (j.is_array()) {
        for (const auto& value : j) collectExprs(value, out);
    }
}

// A file that cannot be opened reads as an empty string; the callers then fail on the missing
// JSON, rules or heading.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Without BRINDLE_SOURCE_DIR the tests must be run from the root of the source tree.
fs::path sourceDir() {
    const char* dir = std::getenv("BRINDLE_SOURCE_DIR");
    return dir != nullptr ? fs::path(dir) : fs::current_path();
}

class ClusterMonitorTest : public MonitorTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis.Running());
        Start({{"monitorListen", "127.0.0.1:0"}, {"clusterRedisURL", redis.Url()}});
        ASSERT_NE(server->Server().MonitorPort(), 0);
    }
    // As a member of the derived class, this is destroyed before the server held by MonitorTest.
    cluster::testing::RedisServer redis;
};

// On a node, the Redis families follow the connection: up with commands
// answered, down (and one loss) when Redis stops, up again when it is back.
TEST_F(ClusterMonitorTest, RedisFamiliesFollowTheConnection) {
    // The node connects in the background, so the first scrapes may still show 0.
    Samples up = scrapeUntil("brindle_cluster_redis_connected", 1);
    EXPECT_EQ(up.at("brindle_cluster_redis_connection_losses_total"), 0);
    // The heartbeat's commands, answered.
    up = scrapeUntil("brindle_cluster_redis_commands_in_flight", 0);
    EXPECT_GT(up.at(R"(brindle_cluster_redis_command_duration_seconds_count)"), 0);
    EXPECT_EQ(up.count("brindle_cluster_messages_received_total"), 1u);
    // Only presence is checked: these families must be exported on a node whatever their values
    // are.
    for (const char* family : {"brindle_cluster_publications_total", "brindle_cluster_publish_duration_seconds_count",
                               "brindle_cluster_redis_deadline_misses_total"}) {
        EXPECT_EQ(up.count(family), 1u) << family;
    }
    {
        auto [reply, err] = get("/metrics");
        ASSERT_FALSE(err) << err.Text();
        auto [passed, said] = promtoolCheck(reply.body);
        EXPECT_TRUE(passed) << said << "\n" << reply.body;
    }

    redis.Stop();
    const Samples down = scrapeUntil("brindle_cluster_redis_connected", 0);
    EXPECT_EQ(down.at("brindle_cluster_redis_connection_losses_total"), 1);
    // The node is told no new address, so Redis must come back at the URL given in SetUp for the
    // last wait to succeed.
    ASSERT_TRUE(redis.Start());
    scrapeUntil("brindle_cluster_redis_connected", 1);
}

// The dashboard's and the alert rules' queries name only metrics that a node's
// scrape holds, and the Monitoring section of docs/operations.md names every
// family and every label value of that scrape (close and refusal reasons, modules, back ends).
TEST_F(ClusterMonitorTest, DashboardRulesAndDocsAgreeWithAScrape) {
    scrapeUntil("brindle_cluster_redis_connected", 1);
    auto [reply, err] = get("/metrics");
    ASSERT_FALSE(err) << err.Text();
    std::set<std::string> exported = familiesOf(reply.body);
    // Stops here if the scrape is unusable, before a long list of names is reported as not
    // exported.
    ASSERT_TRUE(exported.contains("brindle_connection_closes_total")) << reply.body;
    exported.insert("up");  // Prometheus' own, per target

    const fs::path docs = sourceDir() / "docs" / "monitoring";
    std::vector<std::string> exprs;
    auto dashboard = nlohmann::json::parse(slurp(docs / "brindle-dashboard.json"), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(dashboard.is_discarded()) << "brindle-dashboard.json is not JSON";
    collectExprs(dashboard, exprs);
    // Guards against a dashboard layout that the walk finds no queries in, which would leave the
    // comparison below with little or nothing to check.
    ASSERT_GE(exprs.size(), 10u);
    std::istringstream rules(slurp(docs / "brindle-alerts.yml"));
    size_t ruleExprs = 0;
    for (std::string line; std::getline(rules, line);) {
        // The rules are read line by line without a YAML parser, so an expression must stand on
        // the same line as its "expr: " key, whose six characters are cut off. A block scalar
        // would yield only its marker and fail for naming no metric.
        if (auto at = line.find("expr: "); at != std::string::npos) {
            exprs.push_back(line.substr(at + 6));
            ++ruleExprs;
        }
    }
    // Adding or removing an alert rule means changing this number.
    EXPECT_EQ(ruleExprs, 4u);
    for (const auto& expr : exprs) {
        SCOPED_TRACE(expr);
        const auto names = metricsIn(expr);
        EXPECT_FALSE(names.empty());
        for (const auto& n : names) EXPECT_TRUE(exported.contains(n)) << n << " is not exported";
    }

    const std::string operations = slurp(sourceDir() / "docs" / "operations.md");
    const auto begin = operations.find("\n## Monitoring\n");
    ASSERT_NE(begin, std::string::npos);
    // The search starts one past begin so as not to find the same heading again, and the blank in
    // "## " keeps deeper headings inside the section. If no heading follows, the length is huge
    // and substr stops at the end of the file.
    const std::string section = operations.substr(begin, operations.find("\n## ", begin + 1) - begin);
    // Computed afresh instead of using exported, which by now also holds "up".
    for (const auto& name : familiesOf(reply.body)) {
        // The documentation is asked for a histogram's base name only, not for its three derived
        // series.
        if (name.ends_with("_bucket") || name.ends_with("_sum") || name.ends_with("_count")) continue;
        EXPECT_NE(section.find("`" + name + "`"), std::string::npos) << name << " is not in docs/operations.md";
    }
    // The pattern contains a parenthesis followed by a quote, which would end a plain raw string,
    // hence the delimiter "re".
    static const std::regex label(R"re((\w+)="([^"]*)")re");
    for (const auto& [series, value] : parse(reply.body)) {
        for (std::sregex_iterator it(series.begin(), series.end(), label), end; it != end; ++it) {
            const std::string key = (*it)[1], text = (*it)[2];
            // Bucket bounds and the build's version are values, not names that the guide could
            // list.
            if (key == "le" || key == "version") continue;
            // Looks for the label value in backticks: reason="peer_close" needs `peer_close`
            // somewhere in the section.
            EXPECT_NE(section.find("`" + text + "`"), std::string::npos)
                << series << ": " << text << " is not in docs/operations.md";
        }
    }
}

}  // namespace
}  // namespace brindle::integratedServer
