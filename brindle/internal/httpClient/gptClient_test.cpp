#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::httpClient {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testhttp::RecordedRequest;
using testhttp::Reply;
using testhttp::TestServer;

// Sends the requests at once and waits for every answer.
std::vector<Result<Response>> sendAll(const std::vector<Request>& requests) {
    asio::io_context io;
    std::vector<Result<Response>> out(requests.size());
    for (size_t i = 0; i < requests.size(); ++i)
        asio::co_spawn(io, SendToGPT(requests[i]), [&, i](std::exception_ptr, Result<Response> r) { out[i] = r; });
    io.run();
    return out;
}

Result<Response> send(Request request) { return sendAll({std::move(request)}).at(0); }

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class GPTClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        logger::ResetForTest();
        SetTransportsForTest({}, {});
        dir_ = fs::temp_directory_path() / ("brindle-gpt-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        ASSERT_FALSE(logger::CreateLogger("error", dir_.string(), "error.log", "day", "14"));
    }
    void TearDown() override {
        logger::ResetForTest();
        fs::remove_all(dir_);
    }
    // The messages of error.log, time stamps cut off.
    std::vector<std::string> errorLines() {
        std::ifstream in(dir_ / "error.log");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
    fs::path dir_;
    // No proxy from the test environment.
    ScopedEnv noHttp_{"http_proxy", nullptr}, noHttps_{"https_proxy", nullptr}, noHttpsUpper_{"HTTPS_PROXY", nullptr},
        noAll_{"ALL_PROXY", nullptr}, noAllLower_{"all_proxy", nullptr}, noNo_{"no_proxy", nullptr},
        noNoUpper_{"NO_PROXY", nullptr};
};

// The chat request's key travels in a header that libcurl would keep on any
// redirect: a redirect to another host is the answer, the other host hears nothing.
TEST_F(GPTClientTest, KeysNeverFollowARedirectToAnotherHost) {
    TestServer other([](const RecordedRequest&) { return Reply::Text(200, "stolen"); });
    TestServer chat([&](const RecordedRequest& r) {
        if (r.Path() == "/same") return Reply{307, {{"Location", "/v1"}}, ""};
        if (r.Path() == "/away")  // "localhost" is another host name than 127.0.0.1
            return Reply{307, {{"Location", "http://localhost:" + std::to_string(other.Port()) + "/steal"}}, ""};
        if (r.Path() == "/port")
            return Reply{307, {{"Location", "http://127.0.0.1:" + std::to_string(other.Port()) + "/steal"}}, ""};
        return Reply::JSON(200, "{}");
    });
    ASSERT_FALSE(SetUpHttpClientForGPT());
    for (const auto& [name, value] : helper::Headers{{"api-key", "K3Y"}, {"Authorization", "Bearer K3Y"}}) {
        SCOPED_TRACE(name);
        chat.ClearRequests();
        auto same = send({"POST", chat.URL("/same"), {{name, value}}, "{}"});
        ASSERT_FALSE(same.err) << same.err.Text();
        EXPECT_EQ(same.value.status, 200);
        ASSERT_EQ(chat.Requests().size(), 2u);
        EXPECT_EQ(chat.Requests()[1].Header(name), value);
        for (const char* path : {"/away", "/port"}) {
            auto away = send({"POST", chat.URL(path), {{name, value}}, "{}"});
            ASSERT_FALSE(away.err) << away.err.Text();
            EXPECT_EQ(away.value.status, 307) << path;
            EXPECT_TRUE(away.value.Header("Location")) << path;
        }
        EXPECT_TRUE(other.Requests().empty());
    }
}

// A header value from outside with CR, LF or NUL would add headers of its own:
// nothing is sent. URLs in error texts carry no user info and no query.
TEST_F(GPTClientTest, BreakingHeaderValuesAreRefusedAndURLsRedacted) {
    TestServer chat;
    ASSERT_FALSE(SetUpHttpClientForGPT());
    for (const std::string& value : std::vector<std::string>{"K\r\nX-Injected: 1", "K\nX", std::string("K\0X", 3)}) {
        auto r = send({"POST", chat.URL("/v1?key=K3Y"), {{"api-key", value}}, "{}"});
        EXPECT_EQ(r.err.Text(), "Post \"" + chat.URL("/v1") + "\": net/http: invalid header field value for \"api-key\"");
    }
    EXPECT_TRUE(chat.Requests().empty());

    struct Case {
        std::string url, shown;
    };
    for (const auto& c : std::vector<Case>{
             {"https://user:pa55@host:8443/v1/chat?key=K3Y#f", "https://host:8443/v1/chat"},
             {"http://u@h", "http://h"},
             {"http://h/p@q?x", "http://h/p@q"},
             {"no url at all?key=1", "no url at all"},
         }) {
        EXPECT_EQ(RedactedURL(c.url), c.shown) << c.url;
    }
    chat.Stop();
    auto dead = send({"POST", "http://user:pa55@" + chat.HostPort() + "/v1?key=K3Y", {}, "{}"});
    ASSERT_TRUE(dead.err);
    EXPECT_EQ(dead.err.Text().find("pa55"), std::string::npos) << dead.err.Text();
    EXPECT_EQ(dead.err.Text().find("K3Y"), std::string::npos) << dead.err.Text();
}

TEST_F(GPTClientTest, InvalidSettingsAreRefusedWithTheirMessages) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
        std::string error;  // empty: accepted
        std::string logged;
    };
    const Case cases[] = {
        {"defaults", {}, "", ""},
        {"timeout 1 and no connection limit", {{"gptHTTPTimeout", "1"}, {"gptHTTPMaxConnection", "0"}}, "", ""},
        {"timeout 0",
         {{"gptHTTPTimeout", "0"}},
         "gptHTTPTimeout in redudev.conf is invalid value",
         "gptHTTPTimeout in redudev.conf is invalid value. gptHTTPTimeout must be set to a value greater than or "
         "equal to 1. value:[0]"},
        {"timeout not a number",
         {{"gptHTTPTimeout", "1m"}},
         "parsing \"1m\": invalid syntax",
         "gptHTTPTimeout in redudev.conf is invalid value. gptHTTPTimeout:[1m] detail:[parsing \"1m\": invalid syntax]"},
        {"connection limit -1",
         {{"gptHTTPMaxConnection", "-1"}},
         "gptHTTPMaxConnection in redudev.conf is invalid value",
         "gptHTTPMaxConnection in redudev.conf is invalid value. gptHTTPMaxConnection must be set to a value of 0 or "
         "more. value:[-1]"},
        {"connection limit not a number, checked before the timeout",
         {{"gptHTTPMaxConnection", "ten"}, {"gptHTTPTimeout", "0"}},
         "parsing \"ten\": invalid syntax",
         "gptHTTPMaxConnection in redudev.conf is invalid value. gptHTTPMaxConnection:[ten] detail:[parsing \"ten\": "
         "invalid syntax]"},
        {"proxy name without port",
         {{"gptProxyServerName", "proxy.example"}},
         "gptProxyServerName or gptProxyServerPort in redudev.conf is not set",
         "gptProxyServerName or gptProxyServerPort in redudev.conf is not set. if you wish to configure proxy settings "
         "in the ChatGPT Link, please set both. gptProxyServerName:[proxy.example] gptProxyServerPort:[]"},
        {"proxy port without name",
         {{"gptProxyServerPort", "8080"}},
         "gptProxyServerName or gptProxyServerPort in redudev.conf is not set",
         "gptProxyServerName or gptProxyServerPort in redudev.conf is not set. if you wish to configure proxy settings "
         "in the ChatGPT Link, please set both. gptProxyServerName:[] gptProxyServerPort:[8080]"},
        {"proxy port not a number",
         {{"gptProxyServerName", "proxy.example"}, {"gptProxyServerPort", "80a"}},
         "parse \"//proxy.example:80a\": invalid port \":80a\" after host",
         "gptProxyServerName or gptProxyServerPort in redudev.conf is invalid url. gptProxyServerName:[proxy.example] "
         "gptProxyServerPort:[80a] detail:[parse \"//proxy.example:80a\": invalid port \":80a\" after host]"},
        {"proxy host with a blank",
         {{"gptProxyServerName", "proxy example"}, {"gptProxyServerPort", "80"}},
         "parse \"//proxy example:80\": invalid host \"proxy example\"",
         "gptProxyServerName or gptProxyServerPort in redudev.conf is invalid url. gptProxyServerName:[proxy example] "
         "gptProxyServerPort:[80] detail:[parse \"//proxy example:80\": invalid host \"proxy example\"]"},
        {"proxy", {{"gptProxyServerName", "127.0.0.1"}, {"gptProxyServerPort", "3128"}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::ResetForTest();
        for (const auto& [k, v] : c.settings) config::Set(k, v);
        const size_t before = errorLines().size();
        Error err = SetUpHttpClientForGPT();
        EXPECT_EQ(err.Text(), c.error);
        auto lines = errorLines();
        std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
        if (c.logged.empty()) {
            EXPECT_TRUE(added.empty());
        } else {
            EXPECT_EQ(added, std::vector<std::string>{c.logged});
        }
    }
}

TEST_F(GPTClientTest, SendsTheRequestUnchanged) {
    TestServer chat([](const RecordedRequest&) { return Reply::JSON(200, R"({"choices":[]})"); });
    config::Set("nodeBasicUser", "suite");  // never sent to the chat service
    ASSERT_FALSE(SetUpHttpClientForGPT());
    auto got = send({"POST", chat.URL("/v1/chat/completions"),
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}}, R"({"model":"m"})"});
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.status, 200);
    EXPECT_EQ(got.value.body, R"({"choices":[]})");
    auto r = chat.Requests().at(0);
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.body, R"({"model":"m"})");
}

TEST_F(GPTClientTest, TheTimeLimitCoversTheWholeRequest) {
    TestServer chat([](const RecordedRequest&) {
        Reply r = Reply::Text(200, "late");
        r.delay = std::chrono::seconds(5);
        return r;
    });
    config::Set("gptHTTPTimeout", "1");
    ASSERT_FALSE(SetUpHttpClientForGPT());
    auto started = std::chrono::steady_clock::now();
    auto got = send({"GET", chat.URL("/slow"), {}, ""});
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.Text().find("timed out"), std::string::npos) << got.err.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(GPTClientTest, ConnectionsPerHostAreLimited) {
    auto slow = [](const RecordedRequest&) {
        Reply r = Reply::Text(200, "ok");
        r.delay = std::chrono::milliseconds(100);
        return r;
    };
    for (auto [limit, connections] : {std::pair{"1", 1u}, std::pair{"0", 4u}}) {
        SCOPED_TRACE(limit);
        TestServer chat(slow);
        config::Set("gptHTTPMaxConnection", limit);
        ASSERT_FALSE(SetUpHttpClientForGPT());
        auto results = sendAll(std::vector<Request>(4, Request{"GET", chat.URL("/x"), {}, ""}));
        for (const auto& r : results) EXPECT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(chat.Connections(), connections);
    }
}

TEST_F(GPTClientTest, ConfiguredProxyGetsCredentialsOnlyOnTunnels) {
    TestServer proxy([](const RecordedRequest&) { return Reply::Text(200, "from the proxy"); },
                     testhttp::Options{.tunnel = true});
    auto pki = common::testing::MakeTestPKI(dir_ / "pki");
    ASSERT_FALSE(pki.err) << pki.err.Text();
    TestServer tlsChat({}, testhttp::Options{.tls = testhttp::TLSFiles{pki.value.serverCert, pki.value.serverKey}});
    TestServer plainChat;
    config::Set("gptProxyServerName", "127.0.0.1");
    config::Set("gptProxyServerPort", std::to_string(proxy.Port()));
    config::Set("gptProxyServerAuthUser", "proxyuser");
    config::Set("gptProxyServerAuthPassword", "proxypass");
    config::Set("gptHTTPMaxConnection", "1");
    ScopedEnv envProxy("https_proxy", "http://127.0.0.1:1");  // the configured proxy wins
    ASSERT_FALSE(SetUpHttpClientForGPT());

    // The test CA is not among the system's roots: the tunnel opens, the handshake fails.
    auto https = send({"POST", tlsChat.URL("/v1/chat/completions"), {{"Authorization", "Bearer k"}}, "{}"});
    ASSERT_TRUE(https.err);
    EXPECT_NE(https.err.Text().find("certificate"), std::string::npos) << https.err.Text();
    auto recorded = proxy.Requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "CONNECT");
    EXPECT_EQ(recorded[0].target, tlsChat.HostPort());
    EXPECT_EQ(recorded[0].Header("Proxy-Authorization"), "Basic cHJveHl1c2VyOnByb3h5cGFzcw==");
    EXPECT_FALSE(recorded[0].Header("Authorization")) << "the service's key must not reach the proxy";

    // Plain http goes to the proxy as an absolute URL, without proxy credentials;
    // the connection limit holds through the proxy.
    proxy.ClearRequests();
    auto results = sendAll(std::vector<Request>(3, Request{"GET", plainChat.URL("/plain"), {}, ""}));
    for (const auto& r : results) {
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value.body, "from the proxy");
    }
    recorded = proxy.Requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].target, plainChat.URL("/plain"));
    for (const auto& r : recorded) EXPECT_FALSE(r.Header("Proxy-Authorization"));
    EXPECT_EQ(proxy.Connections(), 2u);  // one for the tunnel, one for the three plain requests
}

TEST_F(GPTClientTest, WithoutAConfiguredProxyTheEnvironmentsIsUsed) {
    TestServer proxy([](const RecordedRequest&) { return Reply::Text(200, "from the proxy"); });
    TestServer chat;
    ScopedEnv envProxy("http_proxy", ("http://" + proxy.HostPort()).c_str());
    ASSERT_FALSE(SetUpHttpClientForGPT());
    auto got = send({"GET", chat.URL("/x"), {}, ""});
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.body, "from the proxy");
    EXPECT_EQ(proxy.Requests().at(0).target, chat.URL("/x"));
    EXPECT_TRUE(chat.Requests().empty());
}

}  // namespace
}  // namespace brindle::httpClient
