#include "brindle/internal/httpClient/httpClient.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/internal/httpClient/testing/ntlmHandler.hpp"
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

// Runs a coroutine on an io_context of its own until it is done.
template <class T>
T runSync(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out = std::move(value); });
    io.run();
    return std::move(*out);
}

Result<Response> doSync(Request request) { return runSync(Do(std::move(request))); }

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class BackEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("brindle-httpclient-" + std::to_string(::getpid()));
        auto made = common::testing::MakeTestPKI(dir_ / "pki");
        ASSERT_FALSE(made.err) << made.err.Text();
        pki_ = made.value;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override {
        config::ResetForTest();
        SetTransportsForTest({}, {});
    }
    static inline fs::path dir_;
    static inline common::testing::TestPKI pki_;
};

TEST_F(BackEndTest, BasicCredentialsGoWithTheFirstRequestAndTheRequestAsGiven) {
    TestServer app([](const RecordedRequest&) {
        Reply r = Reply::JSON(200, R"({"status":"ok"})");
        r.headers.emplace_back("X-Answer", "yes");
        return r;
    });
    config::Set("nodeBasicUser", "suite");
    config::Set("nodeBasicPassword", "pa:ss");
    SetUpHttpClient();

    auto got = doSync({"GET", app.URL("/cgi-bin/vode.cgi?cmd=svwrlogindetail&tok=1"), {{"Cookie", "qzvSid=a%2Bb"}}, ""});
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.status, 200);
    EXPECT_EQ(got.value.body, R"({"status":"ok"})");
    EXPECT_EQ(got.value.Header("x-answer"), "yes");
    EXPECT_EQ(got.value.Header("Content-Type"), "application/json");

    auto requests = app.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/cgi-bin/vode.cgi?cmd=svwrlogindetail&tok=1");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic c3VpdGU6cGE6c3M=");  // suite:pa:ss
    EXPECT_EQ(requests[0].Header("Cookie"), "qzvSid=a%2Bb");
    EXPECT_FALSE(requests[0].Header("Accept"));
}

TEST_F(BackEndTest, PostBodyAndAnyStatusAreAnswersNotErrors) {
    TestServer app([](const RecordedRequest&) { return Reply::Text(401, "denied"); });
    config::Set("nodeBasicUser", "suite");  // empty password
    SetUpHttpClient();

    auto got = doSync({"POST", app.URL("/hook"), {{"Content-Type", "application/json"}}, R"({"a":1})"});
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.status, 401);
    EXPECT_EQ(got.value.body, "denied");
    auto r = app.Requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"a":1})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), "Basic c3VpdGU6");  // suite:
    EXPECT_FALSE(r.Header("Expect"));
}

TEST_F(BackEndTest, NoCredentialsWithoutUsers) {
    TestServer app;
    SetUpHttpClient();
    ASSERT_FALSE(doSync({"GET", app.URL("/x"), {}, ""}).err);
    EXPECT_FALSE(app.Requests().at(0).Header("Authorization"));
}

TEST_F(BackEndTest, IgnoresTheEnvironmentsProxy) {
    TestServer proxy({}, testhttp::Options{.tunnel = true});
    TestServer app;
    ScopedEnv http("http_proxy", "http://" + proxy.HostPort());
    ScopedEnv all("ALL_PROXY", "http://" + proxy.HostPort());
    SetUpHttpClient();
    ASSERT_FALSE(doSync({"GET", app.URL("/x"), {}, ""}).err);
    EXPECT_EQ(app.Requests().size(), 1u);
    EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(BackEndTest, CredentialsDoNotFollowARedirectToAnotherHost) {
    TestServer other([](const RecordedRequest&) { return Reply::Text(200, "other"); });
    TestServer app([&](const RecordedRequest& r) {
        if (r.Path() == "/same") return Reply{302, {{"Location", "/final"}}, ""};
        if (r.Path() == "/away")  // "localhost" is another host name than 127.0.0.1
            return Reply{302, {{"Location", "http://localhost:" + std::to_string(other.Port()) + "/there"}}, ""};
        return Reply::Text(200, "final");
    });
    config::Set("nodeBasicUser", "suite");
    config::Set("nodeBasicPassword", "secret");
    SetUpHttpClient();

    auto same = doSync({"GET", app.URL("/same"), {}, ""});
    ASSERT_FALSE(same.err) << same.err.Text();
    EXPECT_EQ(same.value.body, "final");
    EXPECT_TRUE(same.value.Header("Content-Type"));  // the final answer's headers only
    EXPECT_FALSE(same.value.Header("Location"));
    EXPECT_TRUE(app.Requests().at(1).Header("Authorization"));

    auto away = doSync({"GET", app.URL("/away"), {}, ""});
    ASSERT_FALSE(away.err) << away.err.Text();
    EXPECT_EQ(away.value.body, "other");
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_FALSE(other.Requests()[0].Header("Authorization"));
}

TEST_F(BackEndTest, NTLMHandshakeWithTheRightPasswordOnly) {
    struct Case {
        const char* name;
        std::string user, password;
        int status;
        std::string seenUser, seenDomain;
    };
    const Case cases[] = {
        {"right password", "alice", "s3cret", 200, "alice", ""},
        {"domain from the user name", "CORP\\alice", "s3cret", 200, "alice", "CORP"},
        {"wrong password", "alice", "wrong", 401, "alice", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ntlm = std::make_shared<testhttp::NTLMHandler>("s3cret", Reply::Text(200, "welcome"));
        TestServer app(ntlm->Handler());
        config::Set("nodeNTLMUser", c.user);
        config::Set("nodeNTLMPassword", c.password);
        config::Set("nodeBasicUser", "ignored");  // NTLM wins
        config::Set("nodeBasicPassword", "ignored");
        SetUpHttpClient();

        auto got = doSync({"POST", app.URL("/app.cgi"), {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1"});
        ASSERT_FALSE(got.err) << got.err.Text();
        EXPECT_EQ(got.value.status, c.status);
        auto seen = ntlm->Authenticated();
        EXPECT_EQ(seen.user, c.seenUser);
        EXPECT_EQ(seen.domain, c.seenDomain);
        EXPECT_EQ(seen.accepted, c.status == 200 ? 1 : 0);

        auto requests = app.Requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_FALSE(requests[0].Header("Authorization"));  // sent without credentials first
        for (const auto& r : requests)
            EXPECT_NE(r.Header("Authorization").value_or("").rfind("Basic", 0), 0u) << "Basic sent to an NTLM server";
        if (c.status == 200) {
            EXPECT_EQ(requests.back().body, "a=1");
        }
        EXPECT_EQ(got.value.body, c.status == 200 ? "welcome" : "unauthorized");
    }
}

TEST_F(BackEndTest, NTLMUserFallsBackToBasicWhenTheServerOffersNoNTLM) {
    TestServer app([](const RecordedRequest& r) {
        if (!r.Header("Authorization")) return Reply{401, {{"WWW-Authenticate", "Basic realm=\"suite\""}}, ""};
        return Reply::Text(200, "ok");
    });
    config::Set("nodeNTLMUser", "CORP\\alice");
    config::Set("nodeNTLMPassword", "pw");
    SetUpHttpClient();
    auto got = doSync({"GET", app.URL("/x"), {}, ""});
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.status, 200);
    auto requests = app.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Authorization"), "Basic Q09SUFxhbGljZTpwdw==");  // CORP\alice:pw
}

// Known limit: a server offering only "Negotiate" gets no NTLM handshake; its 401 is the answer.
TEST_F(BackEndTest, NTLMUserAgainstANegotiateOnlyServerGetsItsRefusal) {
    auto negotiate = std::make_shared<testhttp::NTLMHandler>("pw", Reply::Text(200, "ok"), "Negotiate");
    TestServer app(negotiate->Handler());
    config::Set("nodeNTLMUser", "alice");
    config::Set("nodeNTLMPassword", "pw");
    SetUpHttpClient();
    auto got = doSync({"GET", app.URL("/x"), {}, ""});
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.status, 401);
    EXPECT_EQ(app.Requests().size(), 1u);
}

TEST_F(BackEndTest, TLSTrustsOnlyTheConfiguredCAAndPresentsTheCertificate) {
    testhttp::TLSFiles serverFiles{pki_.serverCert, pki_.serverKey};
    // The back end demands a client certificate from our CA.
    TestServer app([](const RecordedRequest&) { return Reply::Text(200, "secure"); },
                   testhttp::Options{.tls = serverFiles, .clientCAFile = pki_.caCert});
    TestServer foreign({}, testhttp::Options{.tls = testhttp::TLSFiles{pki_.otherServerCert, pki_.otherServerKey}});

    config::Set("nodeSSLCert", pki_.serverCert);
    config::Set("nodeSSLKey", pki_.serverKey);
    config::Set("nodeSSLCa", pki_.caCert);
    SetUpHttpClient();
    auto ok = doSync({"GET", app.URL("/x"), {}, ""});
    ASSERT_FALSE(ok.err) << ok.err.Text();
    EXPECT_EQ(ok.value.body, "secure");

    auto refused = doSync({"GET", foreign.URL("/x?token=1"), {}, ""});
    ASSERT_TRUE(refused.err);
    EXPECT_NE(refused.err.Text().find("certificate"), std::string::npos) << refused.err.Text();
    EXPECT_EQ(refused.err.Text().find("token"), std::string::npos) << "the query may hold a credential";
    EXPECT_TRUE(foreign.Requests().empty());

    // "SSL" trusts the system's roots, which do not include the test CA.
    config::Set("nodeSSLCa", "");
    SetUpHttpClient();
    auto untrusted = doSync({"GET", app.URL("/x"), {}, ""});
    ASSERT_TRUE(untrusted.err);
    EXPECT_NE(untrusted.err.Text().find("certificate"), std::string::npos) << untrusted.err.Text();
}

TEST_F(BackEndTest, NoClientWhenTheTLSSettingsAreInError) {
    config::Set("nodeSSLCert", pki_.serverCert);
    config::Set("nodeSSLKey", pki_.otherServerKey);
    SetUpHttpClient();
    auto got = doSync({"GET", "http://127.0.0.1:1/", {}, ""});
    EXPECT_EQ(got.err.Text(), "the back-end client is not set up");
}

TEST_F(BackEndTest, TransportFailureIsAnErrorNamingTheRequestWithoutItsQuery) {
    TestServer closed;
    std::string url = closed.URL("/app.cgi?secrettoken=1");
    closed.Stop();
    SetUpHttpClient();
    auto got = doSync({"POST", url, {}, "x"});
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text().rfind("Post \"" + closed.URL("/app.cgi") + "\": ", 0), 0u) << got.err.Text();
    EXPECT_EQ(got.err.Text().find("secrettoken"), std::string::npos);
}

TEST_F(BackEndTest, TheTestSeamReplacesTheClient) {
    SetTransportsForTest([](Request r) -> asio::awaitable<Result<Response>> {
        co_return Result<Response>{{200, {}, r.url}, {}};
    }, {});
    auto got = doSync({"GET", "http://seam/", {}, ""});
    EXPECT_EQ(got.value.body, "http://seam/");
}

// Do and SendToGPT share one way out; each reaches only its own client or test
// seam, and each refuses a breaking header before anything is sent.
TEST_F(BackEndTest, EachPathReachesItsOwnSeamAndRefusesBreakingHeaders) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<Result<Response>>(Request)> send;
        std::string seam;
    };
    for (const Case& c : std::vector<Case>{{"Do", Do, "back end"}, {"SendToGPT", SendToGPT, "assistant"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reached;
        auto seam = [&](std::string which) {
            return [&reached, which](Request) -> asio::awaitable<Result<Response>> {
                reached.push_back(which);
                co_return Result<Response>{{204, {}, ""}, {}};
            };
        };
        SetTransportsForTest(seam("back end"), seam("assistant"));
        EXPECT_EQ(runSync(c.send({"GET", "http://seam/", {}, ""})).value.status, 204);
        auto broken = runSync(c.send({"GET", "http://seam/?k=1", {{"X-A", "a\r\nX-B: b"}}, ""}));
        EXPECT_EQ(broken.err.Text(), "Get \"http://seam/\": net/http: invalid header field value for \"X-A\"");
        EXPECT_EQ(reached, std::vector<std::string>{c.seam});
    }
}

// Like the back end's (NoClientWhenTheTLSSettingsAreInError): this process never sets up the assistant client.
TEST_F(BackEndTest, NoAssistantClientBeforeItIsSetUp) {
    EXPECT_EQ(runSync(SendToGPT({"GET", "http://127.0.0.1:1/", {}, ""})).err.Text(),
              "the assistant client is not set up");
}

TEST_F(BackEndTest, ManyRequestsInFlightAtOnce) {
    TestServer app([](const RecordedRequest& r) {
        Reply reply = Reply::Text(200, r.Query());
        reply.delay = std::chrono::milliseconds(200);
        return reply;
    });
    SetUpHttpClient();
    constexpr int kRequests = 200;
    asio::io_context io;
    int done = 0;
    for (int i = 0; i < kRequests; ++i) {
        asio::co_spawn(io, Do({"GET", app.URL("/x?" + std::to_string(i)), {}, ""}),
                       [&, i](std::exception_ptr, Result<Response> r) {
                           EXPECT_FALSE(r.err) << r.err.Text();
                           EXPECT_EQ(r.value.body, std::to_string(i));
                           ++done;  // every completion runs on the io_context's one thread
                       });
    }
    io.run();
    EXPECT_EQ(done, kRequests);
    EXPECT_EQ(app.Requests().size(), static_cast<size_t>(kRequests));
}

// The stand-in holds "/never" back for an hour and answers everything else at once.
Reply neverOrNow(const RecordedRequest& r) {
    Reply reply = Reply::Text(200, "now");
    if (r.Path() == "/never") reply.delay = std::chrono::hours(1);
    return reply;
}

TEST_F(BackEndTest, CancelledRequestEndsAtOnceAndTheClientServesOthers) {
    TestServer app(neverOrNow);
    SetUpHttpClient();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    asio::cancellation_signal cancel;
    std::promise<Result<Response>> stuck;
    auto done = [&](std::exception_ptr, Result<Response> r) { stuck.set_value(std::move(r)); };
    asio::co_spawn(io, Do({"GET", app.URL("/never?secrettoken=1"), {}, ""}),
                   asio::bind_cancellation_slot(cancel.slot(), done));
    ASSERT_EQ(app.WaitForRequests(1).size(), 1u);

    // Emitted on the coroutine's executor, as its owner would.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto answer = stuck.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Result<Response> got = answer.get();
    EXPECT_EQ(got.err.Text(), "Get \"" + app.URL("/never") + "\": request cancelled");
    for (int i = 0; i < 500 && app.Abandoned() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(app.Abandoned(), 1u);  // the transfer's connection was closed

    auto other = doSync({"GET", app.URL("/now"), {}, ""});
    EXPECT_FALSE(other.err) << other.err.Text();
    EXPECT_EQ(other.value.body, "now");
    work.reset();
    runner.join();
}

// Emits terminal cancellation after `turns` turns of the io_context's loop.
void emitAfter(asio::io_context& io, asio::cancellation_signal& signal, int turns) {
    if (turns == 0) return signal.emit(asio::cancellation_type::terminal);
    asio::post(io, [&io, &signal, turns] { emitAfter(io, signal, turns - 1); });
}

TEST_F(BackEndTest, CancellationRacingTheAnswerCompletesEachRequestOnce) {
    TestServer app(neverOrNow);
    SetUpHttpClient();
    constexpr int kRequests = 300;
    asio::io_context io;
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::vector<int> completions(kRequests, 0);
    int answered = 0, cancelled = 0;
    for (int i = 0; i < kRequests; ++i) {
        auto& signal = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
        auto done = [&, i](std::exception_ptr, Result<Response> r) {
            ++completions[i];
            if (!r.err && r.value.body == "now") ++answered;
            if (r.err && r.err.Text().ends_with(": request cancelled")) ++cancelled;
        };
        asio::co_spawn(io, Do({"GET", app.URL("/now"), {}, ""}), asio::bind_cancellation_slot(signal.slot(), done));
        // Spread from before the request starts, through while it is out and as it
        // finishes, to after its answer.
        emitAfter(io, signal, i * 37 % 3000);
    }
    io.run();
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(completions[i], 1) << "request " << i;
    EXPECT_EQ(answered + cancelled, kRequests);
    std::printf("answered %d, cancelled %d\n", answered, cancelled);
}

}  // namespace
}  // namespace brindle::httpClient
