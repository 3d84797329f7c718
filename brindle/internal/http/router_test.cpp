/*
 * Drives the router mostly through a running server: a fixture test starts one with a few routes
 * added, sends it requests over HTTP and checks the replies and the lines left in redudev.log and
 * http.log. Config and loggers are global to the process, so the fixture resets both and gives a
 * test its own log folder. The loggers have to exist before the server starts, and the server has
 * to be gone before they are reset. The tests at the end need no server: they call the allow list,
 * the host setting and the duration format directly.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;
using helper::HttpRequest;
using helper::HttpResponse;
using testing::HttpExchange;

// Answers with the body's size, not the body, so a test can tell that 10 MiB arrived whole from a
// short reply; "{}" gives "ok 2".
boost::asio::awaitable<HttpResponse> ok(HttpRequest request) {
    HttpResponse res;
    res.body = "ok " + std::to_string(request.body.size());
    co_return res;
}

boost::asio::awaitable<HttpResponse> boom(HttpRequest) {
    throw std::runtime_error("handler failed");
    // Never reached, but it makes the function a coroutine. Without it the function would throw
    // when called, before there is an awaitable whose co_await can fail.
    co_return HttpResponse{};
}

// A file that cannot be opened reads as an empty string, so a search for an expected line then
// fails in the test's own check.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The real server with a few routes of its own and the "info" and "http" loggers in a temporary folder.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        logger::ResetForTest();
        dir_ = std::filesystem::temp_directory_path() /
               ("router_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Lines from an earlier run under the same process id would upset the checks that count
        // lines or expect a text to be absent.
        std::filesystem::remove_all(dir_);
        ASSERT_FALSE(logger::CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
        ASSERT_FALSE(logger::CreateLogger("http", dir_.string(), "http.log", "day", "14"));
    }
    void TearDown() override {
        // The server goes first, since it logs while it runs; then the loggers, and last the
        // folder they write to.
        server_.reset();
        logger::ResetForTest();
        std::filesystem::remove_all(dir_);
    }
    void Start(std::map<std::string, std::string> conf = {}) {
        // These routes stand beside the server's own, such as /api. A route is keyed by method and
        // path, so /guarded is added once for GET and once for POST.
        auto [s, err] = testing::TestServer::Start({.config = std::move(conf), .prepare = [](IntegratedServer& srv) {
                                                        srv.router.Handle("GET", "/guarded", ok, true);
                                                        srv.router.Handle("POST", "/guarded", ok, true);
                                                        srv.router.Handle("POST", "/echo", ok, false);
                                                        srv.router.Handle("GET", "/boom", boom, false);
                                                    }});
        ASSERT_FALSE(err) << err.Text();
        server_ = std::move(s);
    }
    testing::HttpReply Do(const std::string& method, const std::string& target, helper::Headers headers = {},
                          std::string body = {}) {
        auto [reply, err] = HttpExchange(server_->Port(), method, target, std::move(headers), std::move(body));
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; the test goes on with the reply as it is.
        EXPECT_FALSE(err) << method << " " << target << ": " << err.Text();
        return reply;
    }
    std::string InfoLog() { return readFile(dir_ / "redudev.log"); }
    std::string AccessLog() { return readFile(dir_ / "http.log"); }

    std::filesystem::path dir_;
    // Null until Start. A test may reset it and call Start again to run under another setting.
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(RouterTest, TrailingSlashRedirectsAndNever405) {
    Start();
    struct Case {
        std::string method, target;
        int status;
        std::string location;
    };
    // GET is redirected with 301, POST with 307, which has the client repeat the method and the
    // body. The query survives: /api/?x=1 leads to /api?x=1. /nothing/ gets 404 because there is
    // no route without the slash either, and a known path with the wrong method gets 404 too.
    for (const Case& tc : std::vector<Case>{
             {"GET", "/api/", 301, "/api"},
             {"POST", "/api/?x=1", 307, "/api?x=1"},
             {"GET", "/vode/", 301, "/vode"},
             {"POST", "/echo/", 307, "/echo"},
             {"PUT", "/api", 404, ""},
             {"GET", "/echo", 404, ""},
             {"GET", "/nothing/", 404, ""},
         }) {
        auto reply = Do(tc.method, tc.target);
        EXPECT_EQ(reply.status, tc.status) << tc.method << " " << tc.target;
        // A missing header counts as "", so the 404 rows also check that no redirect target is
        // sent.
        EXPECT_EQ(reply.Header("Location").value_or(""), tc.location) << tc.method << " " << tc.target;
    }
    EXPECT_EQ(Do("GET", "/api/").body, "<a href=\"/api\">Moved Permanently</a>.\n\n");
}

TEST_F(RouterTest, UnknownRouteWritesOneInfoLineAndAnswers404) {
    Start();
    auto get = Do("GET", "/nothing?a=1");
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, "404 NotFound");
    EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");
    Do("POST", "/nothing", {}, "abc");
    std::string info = InfoLog();
    // The logged url leaves out the query, and a GET without a body shows a fixed text in place of
    // an empty pair of brackets.
    EXPECT_NE(info.find("Unexpected route access. method: [GET] url: [/nothing] body: [(cannot be analyzed)]\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Unexpected route access. method: [POST] url: [/nothing] body: [abc]\n"), std::string::npos)
        << info;
    EXPECT_EQ(info.find("method: [GET] url: [/nothing] body: []"), std::string::npos);
}

// A peer's path, headers and body reach redudev.log and http.log as one line
// each: line breaks escaped, the forwarded address parsed, a 10 MB body cut and masked.
TEST_F(RouterTest, UnknownRouteAndAccessLinesCannotBeForgedOrFillTheDisk) {
    Start();
    // Decoded, %0D%0A is a line break and %5B an opening bracket, so the rest would look like a
    // log entry of its own if it were written raw.
    const std::string forgedPath = "/nothing%0D%0A%5B2026-01-01T00:00:00.000+00:00%5D%20forged";
    const std::string shownPath = "/nothing\\r\\n[2026-01-01T00:00:00.000+00:00] forged";
    // The prefix has 13 characters, which makes 10,000,013 bytes, the number in the cut mark
    // below. That is under the limit of 10,485,760, so the request reaches the unknown-route
    // handler instead of ending in 413.
    const std::string body = "token=SECRET&" + std::string(10'000'000, 'x');
    EXPECT_EQ(Do("POST", forgedPath, {{"X-Forwarded-For", "10.0.0.1\" forged, 10.0.0.2"}}, body).status, 404);
    Do("GET", "/nothing", {{"X-Forwarded-For", "2001:DB8::1"}});
    Do("GET", "/nothing", {{"X-Real-Ip", "[x]"}});

    std::string info = InfoLog();
    EXPECT_EQ(info.find("\n[2026-01-01"), std::string::npos) << info.substr(0, 300);
    EXPECT_LT(info.size(), 4000u);
    EXPECT_NE(info.find("Unexpected route access. method: [POST] url: [" + shownPath + "] body: [token=***&xxx"),
              std::string::npos)
        << info.substr(0, 300);
    EXPECT_NE(info.find("x…(cut, 10000013 bytes)]\n"), std::string::npos) << info.substr(info.size() - 100);
    EXPECT_EQ(info.find("SECRET"), std::string::npos);

    std::string log = AccessLog();
    auto has = [&](const std::string& pattern) { return std::regex_search(log, std::regex(pattern)); };
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_EQ(log.find("\n[2026-01-01"), std::string::npos) << log;
    // A plain search, because the brackets and backslashes in shownPath would have a meaning of
    // their own in a regex.
    EXPECT_NE(log.find("- [invalid] \"POST " + shownPath + " HTTP/1.1\" 404 "), std::string::npos) << log;
    EXPECT_TRUE(has(R"(- \[2001:db8::1\] "GET /nothing HTTP/1\.1" 404 )")) << log;
    EXPECT_TRUE(has(R"(- \[invalid\] "GET /nothing HTTP/1\.1" 404 )")) << log;
}

TEST_F(RouterTest, AccessLogLineForEveryPathButTheTwoHubPaths) {
    Start();
    Do("GET", "/nothing?a=b", {{"User-Agent", "tester/1.0"}});
    // X-Forwarded-For wins over X-Real-Ip, and its first entry is the one logged: 10.0.0.1.
    // X-Real-Ip counts when the other is absent, as in the next request.
    Do("GET", "/nothing", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Real-Ip", "10.9.9.9"}});
    Do("GET", "/nothing", {{"X-Real-Ip", "10.9.9.9"}});
    Do("GET", "/vode");
    Do("GET", "/signaling");
    // A plain GET on an upgrade path is answered with 400 and, unlike the two paths before it,
    // logged.
    Do("GET", "/gpt-collaboration");
    std::string log = AccessLog();
    auto has = [&](const std::string& pattern) { return std::regex_search(log, std::regex(pattern)); };
    const std::string duration = R"([0-9.]+(ns|µs|ms|s))";
    EXPECT_TRUE(has(R"(\] - \[127\.0\.0\.1\] "GET /nothing\?a=b HTTP/1\.1" 404 )" + duration + R"( \[tester/1\.0\] ""\n)"))
        << log;
    EXPECT_TRUE(has(R"(- \[10\.0\.0\.1\] "GET /nothing HTTP/1\.1" 404 )")) << log;
    EXPECT_TRUE(has(R"(- \[10\.9\.9\.9\] "GET /nothing HTTP/1\.1" 404 )")) << log;
    EXPECT_TRUE(has(R"("GET /gpt-collaboration HTTP/1\.1" 400 )")) << log;
    EXPECT_FALSE(has("/vode")) << log;
    EXPECT_FALSE(has("/signaling")) << log;
}

TEST_F(RouterTest, UpgradedConnectionIsLoggedWhenItEnds) {
    Start();
    auto [ws, err] = testing::WsClient::Connect(
        server_->Port(), {.path = "/gpt-collaboration?x=1",
                          .headers = {{"X-Forwarded-For", "10.0.0.1"}, {"User-Agent", "agent/2"}, {"Cookie", "c=1"}}});
    ASSERT_FALSE(err) << err.Text();
    ws->Close(1000, 2s);
    const std::regex line(
        R"(\] - \[10\.0\.0\.1\] "GET /gpt-collaboration\?x=1 HTTP/1\.1" 101 [0-9.]+(ns|µs|ms|s) \[agent/2\] ""\n)");
    std::string log;
    // The session writes its line only after OnDisconnect has run, which may be later than the
    // client's Close returns. So the file is read again every 10 ms, up to 200 times (about 2 s);
    // the assignment in the condition keeps the last text for the failure message.
    for (int i = 0; i < 200 && !std::regex_search(log = AccessLog(), line); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::regex_search(log, line)) << log;
}

TEST_F(RouterTest, FailingHandlerGets500AndTheServerKeepsServing) {
    Start();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Do("GET", "/boom").status, 500);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("handler failed"), std::string::npos) << err;
    // A second request shows that the exception ended only its own exchange.
    EXPECT_EQ(Do("GET", "/guarded").status, 200);
}

TEST_F(RouterTest, BodiesUpTo10MiBPassLargerOnesGet413) {
    Start();
    // The limit is inclusive: 10,485,760 bytes pass and one more is refused.
    const size_t limit = 10 * 1024 * 1024;
    auto fits = Do("POST", "/echo", {}, std::string(limit, 'x'));
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(fits.body, "ok " + std::to_string(limit));
    auto over = Do("POST", "/echo", {}, std::string(limit + 1, 'x'));
    EXPECT_EQ(over.status, 413);
    // On a connection kept open, leftover bytes of the refused body would be read as the next
    // request.
    EXPECT_EQ(over.Header("Connection"), "close");
}

TEST_F(RouterTest, GuardLetsOnlyAllowedPeersThrough) {
    Start({{"nodeAllowHosts", "localhost"}});
    EXPECT_EQ(Do("GET", "/guarded").status, 200);
    EXPECT_EQ(Do("POST", "/guarded", {}, "{}").status, 200);
    // Only the guard matters here: /api may turn down "{}" for reasons of its own, with any status
    // but 403.
    EXPECT_NE(Do("POST", "/api", {}, "{}").status, 403);
    server_.reset();
    // Forwarding headers do not count: only the TCP peer does.
    Start({{"nodeAllowHosts", "10.1.2.3"}});
    EXPECT_EQ(Do("GET", "/guarded", {{"X-Forwarded-For", "10.1.2.3"}}).status, 403);
    // The server's own routes are guarded as well, not just the one added by the fixture.
    EXPECT_EQ(Do("GET", "/api").status, 403);
    EXPECT_EQ(Do("POST", "/api", {}, "{}").status, 403);
    EXPECT_EQ(Do("POST", "/gpt-content-send", {}, "{}").status, 403);
}

TEST(Router, AllowListComparesAddressesNotTexts) {
    Router r;
    r.SetAllowList({"localhost", "127.0.0.1", "::1", "::ffff:10.0.0.5", "0:0:0:0:0:0:0:2", " 10.0.0.7"});
    EXPECT_TRUE(r.Allowed("127.0.0.1"));
    EXPECT_TRUE(r.Allowed("::ffff:127.0.0.1"));
    EXPECT_TRUE(r.Allowed("::1"));
    EXPECT_TRUE(r.Allowed("10.0.0.5"));
    EXPECT_TRUE(r.Allowed("::2"));
    EXPECT_FALSE(r.Allowed("10.0.0.7"));
    EXPECT_FALSE(r.Allowed("10.0.0.6"));
    // The same text is in the list, yet neither side parses as an address, so there is no match.
    EXPECT_FALSE(r.Allowed("localhost"));
}

TEST(AllowHosts, ListKeepsPiecesAndAddsLocalAddresses) {
    logger::ResetForTest();
    auto dir = std::filesystem::temp_directory_path() / ("allowhosts_" + std::to_string(::getpid()));
    ASSERT_FALSE(logger::CreateLogger("info", dir.string(), "redudev.log", "day", "14"));
    struct Case {
        std::string setting;
        std::vector<std::string> list;
    };
    for (const Case& tc : std::vector<Case>{
             {"localhost", {"localhost", "127.0.0.1", "::1"}},
             {"localhost,192.168.0.10", {"localhost", "192.168.0.10", "127.0.0.1", "::1"}},
             {"localhost, 192.168.0.10", {"localhost", " 192.168.0.10", "127.0.0.1", "::1"}},
             {"10.0.0.1,fe80::1", {"10.0.0.1", "fe80::1"}},
         }) {
        config::Set("nodeAllowHosts", tc.setting);
        EXPECT_EQ(getArrayOfAllowHttpIPs(), tc.list) << tc.setting;
    }
    std::string info = readFile(dir / "redudev.log");
    // Of the two spaces after the bracket, one belongs to the log line and one to the untrimmed
    // piece.
    EXPECT_NE(info.find("]  192.168.0.10 is not valid IP address.\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("localhost is not valid"), std::string::npos) << info;
    EXPECT_EQ(info.find("fe80::1 is not valid"), std::string::npos) << info;
    logger::ResetForTest();
    std::filesystem::remove_all(dir);
}

TEST(AccessLog, DurationsAsTheLogWritesThem) {
    using std::chrono::nanoseconds;
    struct Case {
        int64_t ns;
        std::string text;
    };
    // The largest fitting unit is used and trailing zeros are dropped: 1,500 ns is 1.5µs. From a
    // minute up the smaller units follow, even when zero: 123.5 s is 2m3.5s and 3,600 s is 1h0m0s.
    for (const Case& tc : std::vector<Case>{
             {0, "0s"},
             {999, "999ns"},
             {1'500, "1.5µs"},
             {1'500'000, "1.5ms"},
             {1'234'567, "1.234567ms"},
             {1'000'000'000, "1s"},
             {123'500'000'000, "2m3.5s"},
             {3'600'000'000'000, "1h0m0s"},
         }) {
        EXPECT_EQ(FormatDuration(nanoseconds(tc.ns)), tc.text);
    }
}

}  // namespace
}  // namespace brindle::integratedServer
