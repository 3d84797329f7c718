/*
 * Drives the relay from the posted body to the notice on the user's pages, with scripted peers in
 * place of the chat service and the suite. A test posts a document, lets the event loop run, then
 * compares the requests each peer recorded, the messages the pages took and the log lines, mostly
 * as exact text. Two pages of one user are registered before each test, so a notice has to reach
 * both. Tests that loop over cases reset the peers each round, while the log keeps growing, so
 * they compare only the lines added since the round began.
 */
#include "brindle/internal/gptcollaboration/httpAPI.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <optional>

#include "brindle/internal/gptcollaboration/moduleFixture_test.hpp"

namespace brindle::gptcollaboration::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kEndpoint = "https://api.example.test/v1/chat/completions";
// The save goes to the program beside the configured webhook, not to the "reply.cgi" that the
// document names; the two differ so that a mix-up shows.
constexpr const char* kSaveURL = "http://127.0.0.1:8080/cgi-bin/tvxa/tvxargpt.cgi";
// The id and status are those of the suite's reply to the save, not of the chat reply. The members
// stand in alphabetical order because nlohmann::json sorts object keys when it prints.
constexpr const char* kNotice = R"({"action":"completed_answer_from_gpt","id":"answer-1","status":"ok"})";
// The conversation as the service must receive it: latest first, "from" as "role".
constexpr const char* kChatBody =
    R"({"model":"gpt-4o","messages":[{"role":"assistant","content":"50% off"},)"
    R"({"role":"user","content":"Hi + there"},{"role":"system","content":"Be brief."}]})";

// Builds the body the suite posts, with the messages oldest first, the reverse of kChatBody. The
// "+" and "%" in the contents are there to show whether the body is unescaped exactly once: a
// second pass would turn the plus into a blank and fail on "% o".
std::string document(const std::string& endpoint = kEndpoint) {
    nlohmann::ordered_json doc = {
        {"data",
         {{"url", "http://127.0.0.1:8080/cgi-bin/tvxa/reply.cgi"},
          {"session", kSession},
          {"token", kToken},
          {"endpoint", endpoint},
          {"access_key", kKey},
          {"model", "gpt-4o"},
          {"messages",
           {{{"from", "system"}, {"content", "Be brief."}},
            {{"from", "user"}, {"content", "Hi + there"}},
            {{"from", "assistant"}, {"content", "50% off"}}}}}}};
    return doc.dump();
}

// The length header matters: the handler refuses a body that comes without it, which one of the
// bad-body cases uses by clearing the headers.
helper::HttpRequest post(const std::string& body) {
    return {.method = "POST",
            .path = "/gpt-content-send",
            .rawQuery = "",
            .protocol = "HTTP/1.1",
            .headers = {{"Content-Length", std::to_string(body.size())}},
            .body = body,
            .remoteIP = "127.0.0.1",
            .remotePort = 40000};
}

// The expected form of a save. The content is escaped as the form encoder does it, "Hello there"
// with its blank encoded, while kToken is written as it is, so the fixture's token has to be one
// that escaping leaves unchanged.
std::string saveBody(const std::string& content, const char* failure) {
    return kToken + "=1&cmd=gptcontentsend&content=" + httpClient::QueryEscape(content) + "&failure=" + failure +
           "&my_content=off";
}

// Two open pages of user "u1" in the same session, so the tests can tell a notice to every page of
// the user from a notice to just one.
class Relay : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        first = newPage(50001);
        second = newPage(50002);
        send(first, connectMessage("u1", kSession));
        send(second, connectMessage("u1", kSession));
        // Connecting may itself send messages to the pages and requests to the suite. Both are
        // emptied here, so a test's counts start at zero; without this, the checks for exactly one
        // notice or one save could see leftovers.
        first->Take();
        second->Take();
        suite.requests.clear();
    }

    // The handler answers before its relay starts, yet the tests look at the relay's effects as
    // soon as this returns. They therefore depend on run going on until the posted relay has
    // finished, not just until the response is there.
    helper::HttpResponse postBody(const std::string& body) {
        return run(httpAPI::OnReceiveRequestToGPT(dataset, post(body)));
    }

    std::shared_ptr<MemorySession> first, second;
};

TEST_F(Relay, AnswerIsStoredAndAnnouncedToEveryPageOfTheUser) {
    auto response = postBody(httpClient::QueryEscape(document()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"status":"ok"})");

    ASSERT_EQ(chat.requests.size(), 1u);
    EXPECT_EQ(chat.requests[0].method, "POST");
    EXPECT_EQ(chat.requests[0].url, kEndpoint);
    // The comparison covers the whole header list, so an additional header, or the key sent a
    // second time in "api-key", would fail the test.
    EXPECT_EQ(chat.requests[0].headers,
              (helper::Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kKey}}));
    EXPECT_EQ(chat.requests[0].body, kChatBody);

    ASSERT_EQ(suite.requests.size(), 1u);
    EXPECT_EQ(suite.requests[0].method, "POST");
    EXPECT_EQ(suite.requests[0].url, kSaveURL);
    // The session id is escaped for the cookie: its "/" becomes %2F and its "+" becomes %2B.
    EXPECT_EQ(suite.requests[0].headers, (helper::Headers{{"Cookie", "qzvSid=SID-secret%2F4f2a%2Bx"}}));
    EXPECT_EQ(suite.requests[0].body, saveBody("Hello there", "off"));

    EXPECT_THAT(first->Take(), ElementsAre(kNotice));
    EXPECT_THAT(second->Take(), ElementsAre(kNotice));
    EXPECT_THAT(lines("error"), IsEmpty());
    auto debug = lines("debug");
    ASSERT_EQ(debug.size(), 1u);
    // The source location is a default argument, evaluated where requestToGPT is called. The line
    // therefore names the relay's own source file and not the logger's.
    EXPECT_THAT(debug[0], StartsWith("brindle/internal/gptcollaboration/httpAPI.cpp:"));
    EXPECT_THAT(debug[0], HasSubstr(": response from ChatGPT. response: [map[choices:[map[finish_reason:stop index:0 "
                                    "message:map[content:Hello there role:assistant]]] created:1.7e+09 id:chatcmpl-1 "
                                    "model:gpt-4o object:chat.completion usage:map[completion_tokens:2 prompt_tokens:5 "
                                    "total_tokens:7]]]"));
}

TEST_F(Relay, HandlerAnswersBeforeTheChatServiceIsCalled) {
    bool answered = false;
    // Optional, so that a chat service that was never called (no value) is told apart from one
    // called before the handler had answered (false).
    std::optional<bool> answeredWhenCalled;
    chat.script = [&](const Request&) {
        answeredWhenCalled = answered;
        return answer(200, R"({"choices":[{"message":{"content":"late"}}]})");
    };
    // The lambda is a coroutine that reaches the test's variables through its closure. The closure
    // is a temporary, but it lives until the end of this full expression, and run returns before
    // that. Storing the coroutine and running it in a later statement would leave it with a
    // dangling closure.
    run([&]() -> asio::awaitable<void> {
        auto request = post(httpClient::QueryEscape(document()));
        auto response = co_await httpAPI::OnReceiveRequestToGPT(dataset, std::move(request));
        answered = response.status == 200;
    }());
    ASSERT_TRUE(answeredWhenCalled.has_value());
    EXPECT_TRUE(*answeredWhenCalled);
}

// Shows that a relay waiting for its answer does not hold up the others: each fake call raises the
// counter, sleeps 50 ms and lowers it. Relays run one after another would never get the peak above
// 1; here it has to reach 200.
TEST_F(Relay, ManyRelaysWaitOnTheChatServiceAtOnce) {
    int inFlight = 0, most = 0;
    chat.delay = std::chrono::milliseconds(50);
    httpClient::SetTransportsForTest(transport(suite), [&](Request) -> asio::awaitable<Result<Response>> {
        // Plain integers are enough, as the test runs the loop from a single thread and a
        // coroutine gives way only at co_await. The raise and the peak are taken together before
        // the timer suspends the call.
        most = std::max(most, ++inFlight);
        asio::steady_timer timer(co_await asio::this_coro::executor, chat.delay);
        co_await timer.async_wait(asio::use_awaitable);
        --inFlight;
        co_return answer(200, R"({"choices":[{"message":{"content":"x"}}]})");
    });
    constexpr int kRelays = 200;
    // These handlers are only queued; nothing runs before io.run below, so all 200 are pending
    // when the loop starts.
    for (int i = 0; i < kRelays; ++i) {
        asio::co_spawn(io, httpAPI::OnReceiveRequestToGPT(dataset, post(httpClient::QueryEscape(document()))),
                       asio::detached);
    }
    // An io_context that has run out of work stays stopped, and run would return at once. The
    // set-up has already used the loop, so it has to be restarted first.
    io.restart();
    io.run();
    EXPECT_EQ(most, kRelays);
    EXPECT_EQ(suite.requests.size(), static_cast<size_t>(kRelays));
    // Each relay sends its own notice, so one page takes 200 of them; none are merged although
    // they are identical.
    EXPECT_EQ(first->Take().size(), static_cast<size_t>(kRelays));
}

TEST_F(Relay, AzureEndpointsGetTheKeyInItsOwnHeader) {
    // The mixed case of the host must still select the "api-key" header, while the URL has to
    // reach the service with its spelling and query untouched.
    const char* azure = "https://my-res.OpenAI.Azure.com/openai/deployments/d1/chat/completions?api-version=2024-02-01";
    postBody(httpClient::QueryEscape(document(azure)));
    ASSERT_EQ(chat.requests.size(), 1u);
    EXPECT_EQ(chat.requests[0].url, azure);
    EXPECT_EQ(chat.requests[0].headers, (helper::Headers{{"Content-Type", "application/json"}, {"api-key", kKey}}));
}

TEST_F(Relay, PlainJSONBodyIsAcceptedWithItsPlusSignsAsBlanks) {
    std::string plain = document();
    plain.replace(plain.find("50%"), 3, "half");  // a bare "%" would be a bad escape
    EXPECT_EQ(postBody(plain).status, 200);
    ASSERT_EQ(chat.requests.size(), 1u);
    // The handler unescapes every body, even one that was not escaped. The "+" turns into a blank
    // between the two that are already there, which makes three.
    EXPECT_THAT(chat.requests[0].body, HasSubstr(R"("content":"Hi   there")"));
}

TEST_F(Relay, BadBodiesAre400AndStartNothing) {
    struct Case {
        std::string body;
        // False sends the request without its length header, so reading the body fails before any
        // decoding is tried.
        bool withLength;
        std::string error;
        std::string logged;
    };
    // The cases follow the handler's steps: reading, unescaping, parsing, then fitting the record.
    // In "%7B%zz" the first escape is valid, so the error has to name the second. The 300 nested
    // arrays go past the limit of 256 levels. The case holding kSession also checks that the
    // logged body is masked as a whole.
    std::vector<Case> cases = {
        {"x", false, R"(parsing "": invalid syntax)", R"(failed to read request body. error:[parsing "": invalid syntax])"},
        {"%7B%zz", true, R"(invalid URL escape "%zz")", R"(failed to unescape. error:[invalid URL escape "%zz"] request_body:[***])"},
        {"%7B%7", true, R"(invalid URL escape "%7")", R"(failed to unescape. error:[invalid URL escape "%7"] request_body:[***])"},
        {"not json", true, "invalid JSON", "bat request error:[invalid JSON] request_body:[***]"},
        {R"({"data":{"messages":)" + std::string(300, '[') + std::string(300, ']') + "}}", true,
         "invalid JSON: nested deeper than 256 levels",
         "bat request error:[invalid JSON: nested deeper than 256 levels] request_body:[***]"},
        {"null", true, "json: cannot unmarshal null into value of type ReceivedParameterForRequestGPT",
         "bat request error:[json: cannot unmarshal null into value of type ReceivedParameterForRequestGPT] request_body:[***]"},
        {R"({"data":{"session":")" + kSession + R"(","model":5}})", true,
         "json: cannot unmarshal number into field [data.model] of type string",
         "bat request error:[json: cannot unmarshal number into field [data.model] of type string] request_body:[***]"},
        {R"({"data":{"messages":[{"from":["user"]}]}})", true,
         "json: cannot unmarshal array into field [data.messages[0].from] of type string",
         "bat request error:[json: cannot unmarshal array into field [data.messages[0].from] of type string] "
         "request_body:[***]"},
    };
    std::vector<std::string> logged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto request = post(c.body);
        if (!c.withLength) request.headers.clear();
        auto response = run(httpAPI::OnReceiveRequestToGPT(dataset, request));
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, mapper::Marshal({{"error", c.error}, {"status", "ng"}}));
        logged.push_back(c.logged);
    }
    // The lists are compared as wholes, so each bad body must log exactly one line, in order. The
    // empty request lists after it show that no relay was started for a 400.
    EXPECT_EQ(lines("error"), logged);
    EXPECT_TRUE(chat.requests.empty());
    EXPECT_TRUE(suite.requests.empty());
}

// One way for the chat step to go wrong, with what has to be saved and logged for it.
struct FailureCase {
    const char* name;
    std::string endpoint;
    // Null when the endpoint must be refused before sending; the test then expects that no request
    // reached the chat service.
    std::function<Result<Response>(const Request&)> chat;
    std::optional<std::string> stored;  // the failure text saved; none: nothing saved
    std::vector<std::string> logged;
};

// Two outcomes are told apart. A refusal, a transport failure, an unreadable body or a reply
// without choices is stored as the user's answer with failure "on", and the pages are told. A
// reply that is JSON but does not fit the record ends the relay: nothing is saved and no page
// hears of it.
TEST_F(Relay, ChatFailuresAreStoredAsFailuresOrEndTheRelay) {
    // The same parameters are logged in two forms: the request step prints the JSON body it sent,
    // the relay prints the record. A transport failure therefore logs two lines, one in each form.
    const std::string chatLine = std::string("parameters: [") + kChatBody + "]";
    const std::string record =
        "{Model:gpt-4o Messages:[{Role:assistant Content:50% off} {Role:user Content:Hi + there} "
        "{Role:system Content:Be brief.}]}";
    // The null "param" prints as nothing after "Param:", and "type" does not appear in the logged
    // error at all.
    const std::string refusal =
        R"({"error":{"code":"rate_limit_exceeded","message":"Rate limit reached","param":null,"type":"requests"}})";
    std::vector<FailureCase> cases = {
        {"429 with an error object", kEndpoint, [&](const Request&) { return answer(429, refusal); },
         "Rate limit reached",
         {std::string("api error. status_code: [429] url: [") + kEndpoint + "] api_key: [***] " + chatLine,
          "error response from ChatGPT. error:[&{Code:rate_limit_exceeded Message:Rate limit reached Param: "
          "Details:map[]}]"}},
        {"transport failure", kEndpoint,
         [](const Request&) { return Result<Response>{{}, Error("Timeout was reached")}; }, "Timeout was reached",
         {std::string("failed request to ChatGPT. error: [Timeout was reached] url: [") + kEndpoint +
              "] api_key: [***] " + chatLine,
          std::string("failed to request ChatGPT. err: [Timeout was reached] url: [") + kEndpoint +
              "] api_key: [***] parameters: [" + record + "]"}},
        {"body not JSON", kEndpoint, [](const Request&) { return answer(200, "<html>busy</html>"); }, "invalid JSON",
         {"failed to parse response body. response_body:[<html>busy</html>]",
          std::string("failed to request ChatGPT. err: [invalid JSON] url: [") + kEndpoint +
              "] api_key: [***] parameters: [" + record + "]"}},
        {"no choices", kEndpoint, [](const Request&) { return answer(200, R"({"id":"c9","choices":[]})"); },
         "no answer in the response from ChatGPT",
         {"no answer in the response from ChatGPT. id: [c9]"}},
        {"member of the wrong type", kEndpoint,
         [](const Request&) { return answer(200, R"({"created":"yesterday","choices":[]})"); }, std::nullopt,
         {R"(failed to convert from map to struct. error: [json: cannot unmarshal string into field [created] of type int64] response: [{"choices":[],"created":"yesterday"}])"}},
        {"error that is not an object", kEndpoint,
         [](const Request&) { return answer(500, R"({"error":"boom"})"); }, std::nullopt,
         {std::string("api error. status_code: [500] url: [") + kEndpoint + "] api_key: [***] " + chatLine,
          R"(failed to convert from map to struct. error: [json: cannot unmarshal string into field [error] of type ErrorInformation] response: [{"error":"boom"}])"}},
        {"endpoint that is no web address", "file:///etc/passwd", nullptr, R"(unsupported protocol scheme "file")",
         {std::string("failed request to ChatGPT. error: [unsupported protocol scheme \"file\"] url: [file:///etc/passwd] "
                      "api_key: [***] ") + chatLine,
          "failed to request ChatGPT. err: [unsupported protocol scheme \"file\"] url: [file:///etc/passwd] "
          "api_key: [***] parameters: [" + record + "]"}},
        {"endpoint whose port is no number", "http://h:abc/v1", nullptr, "malformed URL: its host or port cannot be read",
         {std::string("failed request to ChatGPT. error: [malformed URL: its host or port cannot be read] url: "
                      "[http://h:abc/v1] api_key: [***] ") + chatLine,
          "failed to request ChatGPT. err: [malformed URL: its host or port cannot be read] url: [http://h:abc/v1] "
          "api_key: [***] parameters: [" + record + "]"}},
    };
    size_t loggedSoFar = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetPeers();
        // Without a script of its own the case keeps the peer as it was reset; the request count
        // below shows that it was not called.
        if (c.chat) chat.script = c.chat;
        postBody(httpClient::QueryEscape(document(c.endpoint)));
        EXPECT_EQ(chat.requests.size(), c.chat ? 1u : 0u);
        if (c.stored) {
            ASSERT_EQ(suite.requests.size(), 1u);
            EXPECT_EQ(suite.requests[0].body, saveBody(*c.stored, "on"));
            EXPECT_THAT(first->Take(), ElementsAre(kNotice));
            EXPECT_THAT(second->Take(), ElementsAre(kNotice));
        } else {
            EXPECT_TRUE(suite.requests.empty());
            EXPECT_THAT(first->Take(), IsEmpty());
        }
        auto errors = lines("error");
        // Only the lines of this round: with 2 lines logged before it and 4 in all, the slice
        // holds the last 2.
        std::vector<std::string> fresh(errors.begin() + static_cast<std::ptrdiff_t>(loggedSoFar), errors.end());
        // An exact match, so a case fails on an additional line as well as on a missing one.
        EXPECT_EQ(fresh, c.logged);
        loggedSoFar = errors.size();
    }
}

TEST_F(Relay, FailedSaveIsLoggedAndTellsNoPage) {
    // The token is a parameter name, so it is the name that must be masked: "***:1" stands where
    // the form carries the token with the value 1.
    const std::string params = "map[***:1 cmd:gptcontentsend content:Hello there failure:off my_content:off]";
    struct Case {
        const char* name;
        Result<Response> suiteAnswer;
        std::vector<std::string> logged;
    };
    // Each case fails at another step of the save. With "ng" the save function logs nothing
    // itself, so the relay's summary is the only line, and the token that the suite echoes in its
    // reply has to be masked there. The other cases log a line of their own before the summary.
    std::vector<Case> cases = {
        {"suite says ng", answer(200, R"({"status":"ng","token":")" + kToken + R"("})"),
         {std::string("failed request to save response from ChatGPT in Tolvexa. cgi_response:[map[status:ng token:***]] "
                      "url: [") + kSaveURL + "] sessionID: [***] token: [***] request_parameter: [" + params + "] "
                      "response_from_GPT: [map[choices:[map[finish_reason:stop index:0 message:map[content:Hello there "
                      "role:assistant]]] created:1.7e+09 id:chatcmpl-1 model:gpt-4o object:chat.completion "
                      "usage:map[completion_tokens:2 prompt_tokens:5 total_tokens:7]]]"}},
        {"status missing", answer(200, R"({"id":"a"})"),
         {"no status field in the response. error: [key [status] is not present.]"}},
        {"not 200", answer(503, "down"),
         {std::string("request error. status_code: [503] url: [") + kSaveURL + "] session_id: [***] token:[***] params:[" +
          params + "]"}},
        {"not JSON", answer(200, "<html>"), {"faiedl to parse response body data:[<html>]"}},
        {"transport failure", Result<Response>{{}, Error("Couldn't connect to server")},
         {std::string("failed to request Tolvexa. error: [Couldn't connect to server] url: [") + kSaveURL +
          "] session_id: [***] token:[***] params:[" + params + "] "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetPeers();
        auto before = lines("error").size();
        // The script holds a reference to the current case. That works because postBody finishes
        // the relay within the same round, and the next round sets a new script.
        suite.script = [&](const Request&) { return c.suiteAnswer; };
        postBody(httpClient::QueryEscape(document()));
        EXPECT_EQ(suite.requests.size(), 1u);
        EXPECT_THAT(first->Take(), IsEmpty());
        EXPECT_THAT(second->Take(), IsEmpty());
        auto errors = lines("error");
        // An assertion that stops the test, since the reads of fresh below need at least one new
        // line to exist.
        ASSERT_GT(errors.size(), before);
        std::vector<std::string> fresh(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end());
        // Each failing step logs its own line first; the relay's summary line follows.
        for (size_t i = 0; i < c.logged.size(); ++i) EXPECT_EQ(fresh[i], c.logged[i]);
        // In the "ng" case this is the same line that was already compared in full; in the others
        // it is the one after the step's own line.
        EXPECT_THAT(fresh.back(), StartsWith("failed request to save response from ChatGPT in Tolvexa. cgi_response:["));
    }
}

TEST_F(Relay, AnswerIsSavedBesideTheWebhookOrToTheRequestsAddress) {
    struct Case {
        const char* webhook;
        const char* saved;
    };
    // With no webhook the request's address is used unchanged. Otherwise the text after the last
    // slash is replaced, so "/dir/" just gains the program name, and a webhook without a slash
    // yields the name alone.
    for (const auto& c : std::vector<Case>{{"", "http://127.0.0.1:8080/cgi-bin/tvxa/reply.cgi"},
                                           {"http://127.0.0.1:8080/cgi-bin/tvxa/webhook.cgi", kSaveURL},
                                           {"http://127.0.0.1:8080/dir/", "http://127.0.0.1:8080/dir/tvxargpt.cgi"},
                                           {"webhook.cgi", "tvxargpt.cgi"}}) {
        SCOPED_TRACE(c.webhook);
        config::Set("nodeWebhookURL", c.webhook);
        EXPECT_EQ(httpAPI::getURLToCGIModuleForGPT("http://127.0.0.1:8080/cgi-bin/tvxa/reply.cgi"), c.saved);
    }
    // The loop leaves "webhook.cgi" configured, so the setting is emptied before the whole relay
    // is run; the save must then go to the document's own address.
    config::Set("nodeWebhookURL", "");
    postBody(httpClient::QueryEscape(document()));
    ASSERT_EQ(suite.requests.size(), 1u);
    EXPECT_EQ(suite.requests[0].url, "http://127.0.0.1:8080/cgi-bin/tvxa/reply.cgi");
}

// Closing both pages removes the receivers of the notice, not the work: the answer is still saved
// once, and having nobody to tell counts as normal, not as an error.
TEST_F(Relay, UserWithNoOpenPageIsNotToldAndNothingIsLogged) {
    run(OnDisconnect(dataset, first));
    run(OnDisconnect(dataset, second));
    postBody(httpClient::QueryEscape(document()));
    EXPECT_EQ(suite.requests.size(), 1u);
    EXPECT_THAT(first->Take(), IsEmpty());
    EXPECT_THAT(lines("error"), IsEmpty());
}

}  // namespace
}  // namespace brindle::gptcollaboration::testing
