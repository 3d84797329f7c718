// The module's handlers with the real outbound clients: the chat service, a
// proxy and the suite's assistant program are loopback servers that record
// every request as it arrived on the wire.
#include <gmock/gmock.h>

#include <sstream>

#include "brindle/internal/gptcollaboration/httpAPI.hpp"
#include "brindle/internal/gptcollaboration/moduleFixture_test.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"

namespace brindle::gptcollaboration::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testhttp::RecordedRequest;
using testhttp::Reply;
using testhttp::TestServer;

// The id is the one suiteServer returns for a save, so a page that receives this text was told
// after the answer had been stored. Stored failures are announced with the same text.
constexpr const char* kNotice = R"({"action":"completed_answer_from_gpt","id":"answer-7","status":"ok"})";

// A form body as the suite's program reads it.
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> out;
    std::stringstream in(body);
    for (std::string pair; std::getline(in, pair, '&');) {
        // The body is split before its parts are unescaped, so an encoded "&" or "=" inside a
        // value does not cut it. A part without "=" becomes a name with an empty value: "a=1&b"
        // gives a="1" and b="". A repeated name keeps its last value.
        auto eq = pair.find('=');
        out[http::QueryUnescape(pair.substr(0, eq)).value] =
            eq == std::string::npos ? "" : http::QueryUnescape(pair.substr(eq + 1)).value;
    }
    return out;
}

// The messages are listed newest first; the first test expects them in the opposite order at the
// chat service. The "url" field is not where the saves go: they follow nodeWebhookURL.
std::string conversation(const std::string& endpoint, const std::string& key = kKey) {
    nlohmann::ordered_json doc = {{"data",
                                   {{"url", "http://127.0.0.1:9/unused.cgi"},
                                    {"session", kSession},
                                    {"token", kToken},
                                    {"endpoint", endpoint},
                                    {"access_key", key},
                                    {"model", "gpt-4o-mini"},
                                    {"messages",
                                     {{{"from", "user"}, {"content", "What is 2+2?"}},
                                      {{"from", "assistant"}, {"content", "Let me think."}}}}}}};
    // The handler unescapes the body, so the whole JSON text is escaped here; sent raw, the "+" in
    // "What is 2+2?" would be lost.
    return httpClient::QueryEscape(doc.dump());
}

// Each test starts with both servers running and one page identified as u1, its "ok" reply already
// taken. The suite has then recorded one GET and the page's queue is empty.
class RealClients : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        httpClient::SetTransportsForTest({}, {});
        suiteServer = std::make_unique<TestServer>([](const RecordedRequest& r) {
            if (r.method == "GET") {
                // The suite confirms the session of kSession alone, as user u1. A missing or
                // different cookie gets "ng", which the last test relies on.
                bool live = r.Header("Cookie") == httpClient::SessionCookie(kSession);
                return Reply::JSON(200, live ? R"({"id":"u1","status":"ok"})" : R"({"status":"ng"})");
            }
            return Reply::JSON(200, R"({"id":"answer-7","status":"ok"})");
        });
        chatServer = std::make_unique<TestServer>([](const RecordedRequest&) {
            return Reply::JSON(200, R"({"id":"c1","object":"chat.completion","created":1700000000,)"
                                    R"("choices":[{"index":0,"finish_reason":"stop",)"
                                    R"("message":{"role":"assistant","content":"4"}}]})");
        });
        config::Set("nodeWebhookURL", suiteServer->URL("/cgi-bin/tvxa/webhook.cgi"));
        // The slow case waits this limit out, so a larger value lengthens the test, and above 2.5
        // seconds its late answer would count as a success.
        config::Set("gptHTTPTimeout", "1");
        setUpClients();
        page = newPage();
        send(page, connectMessage("u1", kSession));
        // Takes the reply to the connect message out of the queue; left there, it would stand
        // before the notice and break the tests that expect the notice alone.
        EXPECT_THAT(page->Take(), ElementsAre(R"({"status":"ok"})"));
    }

    void setUpClients() {
        httpClient::SetUpHttpClient();
        // ASSERT_FALSE leaves just this helper: a failed set-up is recorded, but the SetUp or test
        // that called it carries on.
        ASSERT_FALSE(httpClient::SetUpHttpClientForGPT());
    }

    helper::HttpResponse post(const std::string& endpoint, const std::string& key = kKey) {
        std::string body = conversation(endpoint, key);
        // Calls the handler directly, with no listening server in front. The tests look at saves()
        // and the page as soon as this returns, so the relay has to be finished by then.
        return run(httpAPI::OnReceiveRequestToGPT(
            dataset, {.method = "POST", .path = "/gpt-content-send", .rawQuery = "", .protocol = "HTTP/1.1",
                      .headers = {{"Content-Length", std::to_string(body.size())}}, .body = body,
                      .remoteIP = "127.0.0.1", .remotePort = 40000}));
    }

    // The save requests the suite's program received (the session check is a GET).
    std::vector<RecordedRequest> saves() {
        std::vector<RecordedRequest> out;
        for (auto& r : suiteServer->Requests()) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<TestServer> suiteServer, chatServer;
    std::shared_ptr<MemorySession> page;
};

TEST_F(RealClients, AnswerTravelsAsWrittenToTheServiceAndTheSuite) {
    auto checks = suiteServer->Requests();
    ASSERT_EQ(checks.size(), 1u);
    // The address is derived from nodeWebhookURL: the directory stays and webhook.cgi gives way to
    // tvxargpt.cgi.
    EXPECT_EQ(checks[0].target, "/cgi-bin/tvxa/tvxargpt.cgi?cmd=gptsessioncheck");
    EXPECT_EQ(checks[0].Header("Cookie"), "qzvSid=SID-secret%2F4f2a%2Bx");

    EXPECT_EQ(post(chatServer->URL("/v1/chat/completions?x=1")).status, 200);
    auto asked = chatServer->Requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].target, "/v1/chat/completions?x=1");
    EXPECT_EQ(asked[0].Header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(asked[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(asked[0].Header("api-key"));
    // Compared byte for byte, so the field order counts too. The messages were posted as user,
    // assistant and leave as assistant, user, with "from" turned into "role".
    EXPECT_EQ(asked[0].body, R"({"model":"gpt-4o-mini","messages":[{"role":"assistant","content":"Let me think."},)"
                             R"({"role":"user","content":"What is 2+2?"}]})");

    auto saved = saves();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].target, "/cgi-bin/tvxa/tvxargpt.cgi");
    EXPECT_EQ(saved[0].Header("Cookie"), "qzvSid=SID-secret%2F4f2a%2Bx");
    EXPECT_FALSE(saved[0].Header("Content-Type"));
    // The token is itself a field name, with the value 1; content is the "4" that chatServer
    // answered.
    EXPECT_EQ(saved[0].body, kToken + "=1&cmd=gptcontentsend&content=4&failure=off&my_content=off");
    EXPECT_THAT(page->Take(), ElementsAre(kNotice));
}

TEST_F(RealClients, RefusalsTimeoutsBadBodiesAndDeadEndpointsAreStoredAsFailures) {
    auto dead = std::make_unique<TestServer>();
    // The URL has to be read before the server is destroyed, which is what frees the port.
    const std::string deadURL = dead->URL("/v1/chat/completions");
    dead.reset();  // nothing listens there any more
    auto slow = Reply::JSON(200, R"({"choices":[{"message":{"content":"late"}}]})");
    slow.delay = std::chrono::milliseconds(2500);  // past the 1-second time limit

    struct Case {
        const char* name;
        Reply chat;
        std::string endpoint;
        std::string stored;  // empty: any text from the client
    };
    // For an error object the message is stored, not the code. The last case's reply is a filler,
    // as its endpoint is not chatServer.
    std::vector<Case> cases = {
        {"429 with an error object",
         Reply::JSON(429, R"({"error":{"code":"rate_limit_exceeded","message":"Slow down","param":null}})"),
         chatServer->URL("/v1"), "Slow down"},
        {"malformed body", Reply::Text(200, R"({"choices": [)"), chatServer->URL("/v1"), "invalid JSON"},
        {"slow answer", slow, chatServer->URL("/v1"), ""},
        {"nobody listening", Reply{}, deadURL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        suiteServer->ClearRequests();
        // By value: the stand-in may still answer after this case is gone.
        chatServer->SetHandler([reply = c.chat](const RecordedRequest&) { return reply; });
        // The caller gets 200 although the chat failed; the failure shows in the stored form, not
        // in the status.
        EXPECT_EQ(post(c.endpoint).status, 200);
        auto saved = saves();
        ASSERT_EQ(saved.size(), 1u);
        auto form = parseForm(saved[0].body);
        EXPECT_EQ(form["failure"], "on");
        // The client words these errors itself, so the text just has to be there. A missing field
        // reads as an empty string and fails as well.
        if (c.stored.empty()) {
            EXPECT_FALSE(form["content"].empty());
        } else {
            EXPECT_EQ(form["content"], c.stored);
        }
        EXPECT_THAT(page->Take(), ElementsAre(kNotice));
    }
}

// A password or key inside the endpoint URL and a key with a line break stay out
// of the logs and of the failure stored as the user's answer; the broken key
// never reaches the service.
TEST_F(RealClients, SecretsInTheEndpointOrABrokenKeyAreNeitherLoggedNorStored) {
    auto dead = std::make_unique<TestServer>();
    const std::string deadHost = dead->HostPort();
    dead.reset();
    struct Case {
        const char* name;
        std::string endpoint, key, storedStart;
    };
    // The expected texts keep the endpoint's scheme, host and path, and drop the user info before
    // the host and the query after the path.
    const std::vector<Case> cases = {
        {"user info and key in a dead endpoint", "http://user:pa55word@" + deadHost + "/v1?key=K3Yquery", kKey,
         "Post \"http://" + deadHost + "/v1\": "},
        {"line break in the key", chatServer->URL("/v1?key=K3Yquery"), kKey + "\r\nX-Injected: 1",
         "Post \"" + chatServer->URL("/v1") + "\": net/http: invalid header field value for \"Authorization\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        suiteServer->ClearRequests();
        chatServer->ClearRequests();
        EXPECT_EQ(post(c.endpoint, c.key).status, 200);
        auto saved = saves();
        ASSERT_EQ(saved.size(), 1u);
        auto form = parseForm(saved[0].body);
        EXPECT_EQ(form["failure"], "on");
        // rfind from position 0 compares the start of the text alone; in the dead endpoint case
        // the connection error follows it.
        EXPECT_EQ(form["content"].rfind(c.storedStart, 0), 0u) << form["content"];
        // chatServer is listening in the line break case, so an empty record there shows that the
        // header was refused before anything was sent.
        EXPECT_TRUE(chatServer->Requests().empty());
        EXPECT_THAT(page->Take(), ElementsAre(kNotice));
        for (const char* secret : {"pa55word", "K3Yquery", "user:"}) {
            EXPECT_EQ(saved[0].body.find(secret), std::string::npos) << saved[0].body;
            EXPECT_EQ(allLogs().find(secret), std::string::npos) << secret << "\n" << allLogs();
        }
    }
}

TEST_F(RealClients, ChatRequestsGoThroughTheConfiguredProxy) {
    TestServer proxy([](const RecordedRequest&) {
        return Reply::JSON(200, R"({"choices":[{"message":{"content":"via proxy"}}]})");
    }, testhttp::Options{.tunnel = true});
    config::Set("gptProxyServerName", "127.0.0.1");
    config::Set("gptProxyServerPort", std::to_string(proxy.Port()));
    // The clients from SetUp were made without a proxy, so they are set up again to take in the
    // two settings.
    setUpClients();
    // The endpoint's host is never looked up: the proxy answers for it.
    EXPECT_EQ(post("http://chat.invalid/v1/chat/completions").status, 200);
    auto forwarded = proxy.Requests();
    // A single request also shows that the save did not pass through the proxy; it is found at
    // suiteServer below.
    ASSERT_EQ(forwarded.size(), 1u);
    // For plain http a proxy is given the whole URL as the request target, not just the path.
    EXPECT_EQ(forwarded[0].target, "http://chat.invalid/v1/chat/completions");
    EXPECT_EQ(forwarded[0].Header("Authorization"), "Bearer " + kKey);
    EXPECT_TRUE(chatServer->Requests().empty());
    ASSERT_EQ(saves().size(), 1u);
    EXPECT_EQ(parseForm(saves()[0].body)["content"], "via proxy");
}

TEST_F(RealClients, SessionThatTheSuiteDoesNotConfirmIsRefused) {
    auto stranger = newPage(50009);
    // The user is one the suite knows, so the unknown session is what gets this page refused.
    send(stranger, connectMessage("u1", "someone-else"));
    EXPECT_THAT(stranger->Take(), ElementsAre(R"({"status":"ng"})"));
    // Had the refused page been registered, it would stand second in this list and receive the
    // notices of u1.
    EXPECT_THAT(dataset.Connections["u1"], ElementsAre(page));
}

}  // namespace
}  // namespace brindle::gptcollaboration::testing
