/*
 * Drives the push API through httpAPI::Action on a registry with two meetings, then checks the
 * answer, the error log and the lines that each browser session received. The checks follow
 * directly on each call, so they count on the started operation having run by the time call
 * returns. Take hands over the lines received since the last Take, so a line left untaken would
 * turn up in a later check. The last test goes through SetUpHttpRouter instead, to show that the
 * routes lead to the same Action.
 */
#include "brindle/internal/webmeeting/httpAPI.hpp"

#include "brindle/internal/webmeeting/http.hpp"
#include "brindle/internal/webmeeting/testSupport.hpp"
#include "brindle/internal/webmeeting/wire.hpp"

namespace brindle::webmeeting {
namespace {

using Lines = std::vector<std::string>;

class Api : public testing::TwoMeetings {
protected:
    // Sends the body percent-encoded unless told otherwise.
    helper::HttpResponse call(const std::string& target, const std::string& body, bool encode = true,
                              const char* method = "POST") {
        helper::HttpRequest r;
        r.method = method;
        r.path = "/api";
        std::string sent = encode ? wire::QueryEscape(body) : body;
        // Content-Length is taken from the text as sent, after encoding, because the body cannot
        // be read without that header.
        r.headers = {{"x-zuziv-target", target}, {"Content-Length", std::to_string(sent.size())}};
        r.body = sent;
        helper::HttpResponse response;
        run([&]() -> boost::asio::awaitable<void> { response = co_await httpAPI::Action(dataset, r); }());
        return response;
    }
    // The envelope in which a browser receives pushed data; `data` is inserted as raw JSON, so it
    // must be valid and in the exact form that the server writes.
    static std::string push(const std::string& data) { return R"({"type":"receive_push","data":)" + data + "}"; }
};

TEST_F(Api, AnswersByTheTable) {
    const std::string ok = R"({"result":"ok"})";
    // `encode` false sends the body raw, which makes the lone "%" in "100%" an invalid escape.
    // `errors` is the full content expected in error.log: unknown operations are logged there,
    // while unreadable bodies are refused without a line. A body of "null" passes as an object,
    // but "[1]" and 300 nested arrays do not.
    struct Case {
        std::string target;
        std::string body;
        bool encode;
        int status;
        std::string answer;
        Lines errors;
    } cases[] = {
        {"PushMeeting", R"({"connect_id":"zz","data":{}})", true, 200, ok, {}},
        {"PushCHAIR", R"({"connect_id":"zz"})", true, 200, ok, {}},
        {"Pushnormal", "{}", true, 200, ok, {}},
        {"PushClient", "null", true, 200, ok, {}},
        {"Disconnect", "{}", true, 200, ok, {}},
        {"DisconnectMeeting", "{}", true, 200, ok, {}},
        {"Push", "{}", true, 400, "400 BadRequest", {"Unknown API: [Push]"}},
        {"PushEveryone", "{}", true, 400, "400 BadRequest", {"Unknown API: [Pusheveryone]"}},
        {"DisconnectClient", "{}", true, 400, "400 BadRequest", {"Unknown API: [Disconnectclient]"}},
        {"pushMeeting", "{}", true, 400, "400 BadRequest", {"API: [pushMeeting]"}},
        {"", "{}", true, 400, "400 BadRequest", {"API: []"}},
        {"PushMeeting", R"({"a":"100%"})", false, 400, R"({"Message":"Could not parse body"})", {}},
        {"PushMeeting", "[1]", true, 400, R"({"Message":"Could not parse body"})", {}},
        {"Nonsense", "not json", true, 400, R"({"Message":"Could not parse body"})", {}},
        {"PushMeeting", R"({"connect_id":"zz","data":)" + std::string(300, '[') + std::string(300, ']') + "}", true,
         400, R"({"Message":"Could not parse body"})", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target + " " + tc.body);
        // The log is compared as a whole, so the lines of the previous case have to go first.
        clearLogs();
        auto r = call(tc.target, tc.body, tc.encode);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.body, tc.answer);
        // The expected type follows from the answer: text starting with "{" is JSON, and "400
        // BadRequest" is plain text.
        EXPECT_EQ(r.contentType, tc.answer == ok || tc.answer[0] == '{' ? "application/json; charset=utf-8"
                                                                        : "text/plain; charset=utf-8");
        EXPECT_EQ(log("error.log"), tc.errors);
    }
    // A request without Content-Length has no readable body.
    helper::HttpRequest get;
    get.method = "GET";
    get.headers = {{"x-zuziv-target", "PushMeeting"}};
    helper::HttpResponse response;
    run([&]() -> boost::asio::awaitable<void> { response = co_await httpAPI::Action(dataset, get); }());
    EXPECT_EQ(response.status, 400);
    // The accepted cases name the connect id "zz" or none at all, so they must reach nobody and
    // leave all four connections registered.
    for (auto* s : {&a, &b, &c, &x}) EXPECT_TRUE((*s)->Take().empty());
    EXPECT_EQ(dataset.Connections.size(), 4u);
}

TEST_F(Api, PushesReachTheAddressedBrowsers) {
    // Here the "+" is percent-encoded on the way and arrives unchanged, unlike in the raw request
    // below.
    call("PushMeeting", R"({"connect_id":"m","data":{"msg":"a+b"}})");
    for (auto* s : {&a, &b, &c}) EXPECT_EQ((*s)->Take(), Lines{push(R"({"msg":"a+b"})")});
    EXPECT_TRUE(x->Take().empty());

    // Unencoded: accepted while it has no "%" or "+"; a "+" arrives as a space.
    call("PushChair", R"({"connect_id":"m","data":{"msg":"a+b"}})", false);
    EXPECT_EQ(a->Take(), Lines{push(R"({"msg":"a b"})")});
    EXPECT_TRUE(b->Take().empty());

    call("PushNormal", R"({"connect_id":"m","data":{"n":1}})", true, "GET");
    EXPECT_TRUE(a->Take().empty());
    EXPECT_EQ(b->Take(), Lines{push(R"({"n":1})")});
    EXPECT_EQ(c->Take(), Lines{push(R"({"n":1})")});

    call("PushClient", R"({"client_id":")" + idB + R"(","connect_id":"m","data":{"only":"b"}})");
    EXPECT_EQ(b->Take(), Lines{push(R"({"only":"b"})")});
    // Neither push may arrive: the first names a client that is not in "m", the second leaves out
    // the connect id although the client exists.
    call("PushClient", R"({"client_id":")" + idX + R"(","connect_id":"m","data":{}})");
    call("PushClient", R"({"client_id":")" + idB + R"(","data":{}})");
    for (auto* s : {&a, &b, &c, &x}) EXPECT_TRUE((*s)->Take().empty());

    // Data that is not an object is noticed only by the operation, after the answer, so the status
    // is still 200 and the fault appears in the log alone.
    auto r = call("PushChair", R"({"connect_id":"m","data":"text"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(a->Take().empty());
    EXPECT_EQ(log("error.log"), Lines{"data is invalid."});
    call("PushMeeting", R"({"connect_id":"m","data":[1]})");
    // One line per addressed browser: one from the push to the chair before, and three from this
    // push to the whole meeting.
    EXPECT_EQ(log("error.log").size(), 1u + 3u);
}

TEST_F(Api, RemovalsKeepTheConnectionOpenButUnreachable) {
    // The client is registered under "m", so naming "n" must leave it in place.
    call("Disconnect", R"({"client_id":")" + idB + R"(","connect_id":"n"})");
    EXPECT_EQ(dataset.Connections.count(idB), 1u);
    call("Disconnect", R"({"client_id":")" + idB + R"(","connect_id":"m"})");
    EXPECT_EQ(dataset.Connections.count(idB), 0u);
    EXPECT_FALSE(b->Closed());
    EXPECT_TRUE(b->Take().empty());

    call("PushClient", R"({"client_id":")" + idB + R"(","connect_id":"m","data":{}})");
    EXPECT_TRUE(b->Take().empty());
    // To the other members the removed client no longer exists, so an offer to it is refused.
    send(a, R"({"action":"offer","client_id":")" + idB + R"(","data":{}})");
    EXPECT_EQ(a->Take(), Lines{R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})"});
    // Its own messages are still handled, and it keeps its place until it closes.
    send(b, R"({"action":"get_offerable_clients","taskID":"t"})");
    EXPECT_EQ(b->Take().size(), 1u);
    EXPECT_EQ(dataset.Meetings.at("m").Normal, (Lines{idB, idC}));
    // Only the close takes the client off the meeting's list; the removal above did not.
    close(b);
    EXPECT_EQ(dataset.Meetings.at("m").Normal, Lines{idC});

    call("DisconnectMeeting", R"({"connect_id":"m"})");
    // The second client went earlier and this call removes the other two of "m", which leaves one
    // of the four connections, that of the other meeting.
    EXPECT_EQ(dataset.Connections.size(), 1u);
    EXPECT_EQ(dataset.Connections.count(idX), 1u);
    close(a);
    close(c);
    // The meeting record outlives the removal of its connections and goes once the last listed
    // member has closed.
    EXPECT_EQ(dataset.Meetings.count("m"), 0u);
}

TEST_F(Api, RegisteredOnGetAndPostBehindTheGuard) {
    // Stands in for the server's router: it notes each registration as text and keeps the latest
    // handler, here the POST one, so that the test can call it directly.
    struct Recorder : helper::Routes {
        void Handle(const std::string& method, const std::string& path, helper::HttpHandler handler,
                    bool guarded) override {
            routes.push_back(method + " " + path + (guarded ? " guarded" : ""));
            last = std::move(handler);
        }
        Lines routes;
        helper::HttpHandler last;
    } recorder;
    SetUpHttpRouter(recorder, dataset);
    EXPECT_EQ(recorder.routes, (Lines{"GET /api guarded", "POST /api guarded"}));
    // "Push" without an operation name gets a 400 from Action, which shows that the registered
    // handler really leads there; the length of 2 matches the body "{}".
    helper::HttpRequest r{.method = "POST", .path = "/api", .headers = {{"x-zuziv-target", "Push"}, {"Content-Length", "2"}},
                          .body = "{}"};
    helper::HttpResponse response;
    run([&]() -> boost::asio::awaitable<void> { response = co_await recorder.last(r); }());
    EXPECT_EQ(response.status, 400);
}

}  // namespace
}  // namespace brindle::webmeeting
