#include "brindle/internal/httpClient/watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::httpClient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhttp::RecordedRequest;
using testhttp::Reply;

Result<Response> doSync(Request request) {
    boost::asio::io_context io;
    std::optional<Result<Response>> out;
    boost::asio::co_spawn(io, Do(std::move(request)), [&](std::exception_ptr, Result<Response> r) { out = r; });
    io.run();
    return std::move(*out);
}

struct Seen {
    uint64_t count;
    uint64_t errors;
    double seconds;
};
Seen seen(BackEnd backEnd) {
    const auto& f = Figures(backEnd);
    auto h = f.latency.Read();
    return {h.cumulative.back(), f.errors.Value(), h.sumSeconds};
}

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        logger::ResetForTest();
        dir_ = fs::temp_directory_path() / ("brindle-watch-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        ASSERT_FALSE(logger::CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
    }
    void TearDown() override {
        logger::ResetForTest();
        config::ResetForTest();
        ASSERT_FALSE(SetUpSlowWarning());  // back to the default for other tests
        fs::remove_all(dir_);
    }
    std::vector<std::string> warnings() {
        std::ifstream in(dir_ / "redudev.log");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            if (l.find("warning: ") != std::string::npos) out.push_back(l.substr(l.find("] ") + 2));
        }
        return out;
    }
    fs::path dir_;
};

// Each request counts for its back end, a slow one writes one warning while it
// goes on, failures count as errors.
TEST_F(WatchTest, RequestsCountByBackEndAndASlowOneWarnsOnceWithoutBeingCancelled) {
    testhttp::TestServer app([](const RecordedRequest& r) {
        if (r.Path() == "/slow") {
            Reply slow = Reply::Text(200, "late");
            slow.delay = 1500ms;
            return slow;
        }
        if (r.Path() == "/broken") return Reply::Text(503, "down");
        return Reply::JSON(200, "{}");
    });
    config::Set("nodeWebhookURL", app.URL("/hook"));
    config::Set("backEndSlowWarnSeconds", "1");
    SetUpHttpClient();
    ASSERT_FALSE(SetUpSlowWarning());

    struct Case {
        std::string url;
        BackEnd backEnd;
        int status;  // 0: no answer
        bool error;
    };
    const int closedPort = [] {
        testhttp::TestServer gone;
        int port = gone.Port();
        gone.Stop();
        return port;
    }();
    for (const Case& c : std::vector<Case>{
             {app.URL("/hook"), BackEnd::Webhook, 200, false},
             {app.URL("/hook?x=1"), BackEnd::Suite, 200, false},
             {app.URL("/broken"), BackEnd::Suite, 503, true},
             {"http://127.0.0.1:" + std::to_string(closedPort) + "/cgi", BackEnd::Suite, 0, true},
         }) {
        SCOPED_TRACE(c.url);
        const Seen before = seen(c.backEnd);
        auto got = doSync({"POST", c.url, {}, "x"});
        EXPECT_EQ(got.err ? 0 : got.value.status, c.status);
        const Seen after = seen(c.backEnd);
        EXPECT_EQ(after.count, before.count + 1);
        EXPECT_EQ(after.errors, before.errors + (c.error ? 1 : 0));
        EXPECT_EQ(Figures(c.backEnd).inFlight.Value(), 0);
    }
    EXPECT_TRUE(warnings().empty());

    const Seen before = seen(BackEnd::Suite);
    auto slow = doSync({"GET", app.URL("/slow?sessionId=secret"), {}, ""});
    ASSERT_FALSE(slow.err) << slow.err.Text();
    EXPECT_EQ(slow.value.body, "late");
    EXPECT_GE(seen(BackEnd::Suite).seconds - before.seconds, 1.5);
    EXPECT_EQ(warnings(), std::vector<std::string>{"warning: suite request pending for more than 1 s (still waiting): "
                                                   "GET " + app.URL("/slow")});

    // 0: no warning at all.
    config::Set("backEndSlowWarnSeconds", "0");
    ASSERT_FALSE(SetUpSlowWarning());
    ASSERT_FALSE(doSync({"GET", app.URL("/slow"), {}, ""}).err);
    EXPECT_EQ(warnings().size(), 1u);
}

}  // namespace
}  // namespace brindle::httpClient
