/*
 * Drives the message entry points through the ModuleTest fixture and checks what comes out:
 * replies taken from an in-memory session, requests recorded for the back end, lines in the log
 * files and the shared dataset. The envelope tests cover messages that fail before or during the
 * lookup of their type. The authentication tests cover the timer started on connecting, the
 * answers of the back end, which script supplies by command name, and the list of connections kept
 * for each user.
 */
#include "brindle/internal/smartviewer/testing/fixture.hpp"

#include <gmock/gmock.h>

namespace brindle::smartviewer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using AuthTest = ModuleTest;
using EnvelopeTest = ModuleTest;

// Uses a logged-in session to show that a malformed message costs the client nothing: no reply is
// sent and the connection stays open.
TEST_F(EnvelopeTest, MalformedMessagesAreDroppedWithTheirLogLine) {
    auto s = login("alice");
    struct Row {
        std::string text;
        std::string errorLine;
    };
    const std::vector<Row> rows = {
        {"not json", "json parse error: not json remoteAddr: 127.0.0.1:50000"},
        {R"([1,2])", "json parse error: [1,2] remoteAddr: 127.0.0.1:50000"},
        {R"({"type":5,"payload":{}})",
         R"(json parse error(cast type to string): {"type":5,"payload":{}} remoteAddr: 127.0.0.1:50000)"},
        {R"({"type":"SEND_AUTH_INFO"})",
         R"(json parse error(cast type to string): {"type":"SEND_AUTH_INFO"} remoteAddr: 127.0.0.1:50000)"},
        {R"({"type":"SEND_AUTH_INFO","payload":[1]})", "payload is not object."},
        {R"({"type":1,"payload":{"sessionId":"SECRET\"1","token" : "SECRET2"}})",
         R"(json parse error(cast type to string): {"type":1,"payload":{"sessionId":"***","token" : "***"}} remoteAddr: 127.0.0.1:50000)"},
        {R"({"type":"SEND_AUTH_INFO","payload":{"token":"SECRET3)",
         R"(json parse error: {"type":"SEND_AUTH_INFO","payload":{"token":"***" remoteAddr: 127.0.0.1:50000)"},
        {R"({"type":1,"payload":{"session\u0049d":"SECRET4"}})",
         R"(json parse error(cast type to string): {"type":1,"payload":{"session\u0049d":"***"}} remoteAddr: 127.0.0.1:50000)"},
        {R"({"type":"SEND_AUTH_INFO","payload":"x"})", "payload is not object."},
        {R"({"type":"SEND_AUTH_INFO","payload":null})", "payload is not object."},
    };
    for (const auto& row : rows) {
        clearLogs();
        sendRaw(s, row.text);
        EXPECT_THAT(lines("error.log"), ElementsAre(row.errorLine)) << row.text;
        // Stays empty because OnMessage returns before it calls Action, whose errors are the ones
        // written to this file.
        EXPECT_THAT(lines("redudev.log"), IsEmpty()) << row.text;
    }
    EXPECT_THAT(s->Take(), IsEmpty());
    EXPECT_FALSE(s->Closed());
}

// The lower-case name misses both handler tables, as keys are compared with case. Action writes
// the line to error.log, and OnMessage writes the returned error to redudev.log.
TEST_F(EnvelopeTest, UnknownTypeIsLoggedTwiceAndNotAnswered) {
    auto s = connect();
    send(s, "send_auth_info", R"({"sessionId":"sid-alice","token":"tok"})");
    const std::string line = "type send_auth_info is not found. remoteAddr: 127.0.0.1:50000";
    EXPECT_THAT(lines("error.log"), ElementsAre(line));
    EXPECT_THAT(lines("redudev.log"), ElementsAre(line));
    EXPECT_THAT(s->Take(), IsEmpty());
    EXPECT_TRUE(requests.empty());
}

// Each handler stops at the first session key it needs: joining a meeting looks for user_id,
// moving the pointer for meeting_id. The errors are logged and not sent to the client.
TEST_F(EnvelopeTest, MessagesBeforeAuthenticationFailOnTheMissingKey) {
    auto s = connect();
    send(s, "DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"vw","id":"M1"})");
    send(s, "PresenterPointer/SEND_CHANGE_POINTER_POSITION", R"({"position":{"x":1,"y":2}})");
    EXPECT_THAT(lines("redudev.log"), ElementsAre("key [user_id] is not present.", "key [meeting_id] is not present."));
    EXPECT_THAT(s->Take(), IsEmpty());
    EXPECT_TRUE(dataset.Meetings.empty());
}

TEST_F(AuthTest, TimerClosesAnUnauthenticatedConnection) {
    auto s = connect();
    // FireTimers returns how many timers ran; the single one here is the authentication timer
    // started on connecting.
    EXPECT_EQ(s->FireTimers(), 1);
    EXPECT_THAT(s->Take(), ElementsAre(R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_TIMEOUT"}})"));
    EXPECT_TRUE(s->Closed());
    EXPECT_THAT(lines("websocket.log"),
                ElementsAre("Start connection closing. reason: [not auth] RemoteAddr: [127.0.0.1:50000]"));
}

// Disconnecting does not cancel the authentication timer, so it still runs once afterwards and
// must cope with a connection that has already gone.
TEST_F(AuthTest, TimerOfAClosedConnectionStillLogsAndLeavesNoTrace) {
    auto s = connect();
    disconnect(s);
    EXPECT_TRUE(dataset.Connections.empty());
    EXPECT_EQ(s->FireTimers(), 1);
    EXPECT_THAT(lines("websocket.log"),
                ElementsAre("Start connection closing. reason: [not auth] RemoteAddr: [127.0.0.1:50000]"));
}

TEST_F(AuthTest, SuccessAsksTheBackEndAndRegistersTheConnection) {
    config::Set("vodeCGIURL", "http://suite.example/cgi-bin/tvxa/tvxarsvwr.cgi");
    script["svwrlogindetail"] = [](const Request&) {
        return Response{200, {}, R"({"status":"ok","id":"alice/+= x","user_type":"user"})"};
    };
    auto s = connect();
    // The session id holds characters that need escaping: in the cookie "/+= " becomes
    // "%2F%2B%3D+", with the space as a plus sign. The tilde in the token passes through
    // unchanged, and the additional field is ignored.
    send(s, "SEND_AUTH_INFO", R"({"sessionId":"sid-alice/+= x","token":"T0k~en","extra":1})");
    EXPECT_THAT(s->Take(), ElementsAre(R"({"type":"RECEIVE_AUTH_INFO"})"));
    EXPECT_FALSE(s->Closed());
    EXPECT_EQ(s->FireTimers(), 0) << "authentication stops the timer";

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The token travels as the name of a parameter with the value 1, not as a value, so masking
    // has to cover parameter names too.
    EXPECT_EQ(requests[0].url, "http://suite.example/cgi-bin/tvxa/tvxarsvwr.cgi?T0k~en=1&cmd=svwrlogindetail");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(helper::HeaderValue(requests[0].headers, "Cookie"), "qzvSid=sid-alice%2F%2B%3D+x");

    const auto& login = sessionInformation::Of(*s).User;
    ASSERT_TRUE(login.has_value());
    // The user id comes from the back end's answer; the client sent only the session id and the
    // token.
    EXPECT_EQ(login->UserId, "alice/+= x");
    EXPECT_FALSE(login->Guest) << "user_type \"user\"";
    // Kept as the client sent it; the escaping applies only to the cookie.
    EXPECT_EQ(login->SessionId, "sid-alice/+= x");
    EXPECT_EQ(login->Token, "T0k~en");
    EXPECT_EQ(s->Identity().Current(), types::Identification::State::Stated);
    ASSERT_EQ(dataset.Connections.count("alice/+= x"), 1u);
    EXPECT_EQ(dataset.Connections["alice/+= x"].front(), s);
    EXPECT_THAT(lines("websocket.log"), ElementsAre("user: [alice/+= x] connections: [1]"));
}

// A missing or non-string field is rejected before the back end is asked, and neither ends the
// connection nor uses up the attempt: the third message on the same connection succeeds and stops
// the timer.
TEST_F(AuthTest, MissingTokenLeavesTheConnectionWaitingForACorrectedAttempt) {
    auto s = connect();
    send(s, "SEND_AUTH_INFO", R"({"sessionId":"sid-alice"})");
    EXPECT_THAT(s->Take(), IsEmpty());
    EXPECT_FALSE(s->Closed());
    EXPECT_THAT(lines("debug.log"), ElementsAre("key [token] is not present."));
    EXPECT_THAT(lines("error.log"), ElementsAre("key [token] is not present."));
    send(s, "SEND_AUTH_INFO", R"({"sessionId":"sid-alice","token":5})");
    EXPECT_EQ(lastLine("redudev.log"), "key [token] is not string.");
    EXPECT_TRUE(requests.empty());

    send(s, "SEND_AUTH_INFO", R"({"sessionId":"sid-alice","token":"tok"})");
    EXPECT_THAT(s->Take(), ElementsAre(R"({"type":"RECEIVE_AUTH_INFO"})"));
    EXPECT_EQ(s->FireTimers(), 0);
}

TEST_F(AuthTest, BackEndRefusalsCloseWithAuthErrorAndNeverLogCredentials) {
    struct Row {
        Response answer;
        std::vector<std::string> errorLines;
    };
    const std::string requestError = "request error. sessionID: [***], token: [***], params: [map[***:[1] cmd:[svwrlogindetail]]]";
    // The first three answers fail as requests, so a request error line comes before the cause:
    // the refusing body, the status code or the missing key. The last two have status "ok" but no
    // usable user data, one lacking user_type and the other with a numeric id, and they log only
    // the parsed map.
    const std::vector<Row> rows = {
        {{200, {}, R"({"status":"ng","reason":"expired"})"},
         {requestError, R"({"status":"ng","reason":"expired"})"}},
        {{500, {}, "oops"}, {requestError, "status code: 500"}},
        {{200, {}, R"({"id":"alice"})"}, {requestError, "key [status] is not present."}},
        {{200, {}, R"({"status":"ok","id":"alice","n":1.5})"}, {"user_data: [map[id:alice n:1.5 status:ok]]"}},
        {{200, {}, R"({"status":"ok","id":7,"user_type":"user"})"},
         {"user_data: [map[id:7 status:ok user_type:user]]"}},
    };
    for (const auto& row : rows) {
        clearLogs();
        script["svwrlogindetail"] = [&](const Request&) { return row.answer; };
        auto s = connect();
        send(s, "SEND_AUTH_INFO", R"({"sessionId":"SECRETSID","token":"SECRETTOKEN"})");
        EXPECT_THAT(s->Take(), ElementsAre(R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_ERROR"}})"))
            << row.answer.body;
        EXPECT_TRUE(s->Closed());
        EXPECT_EQ(lines("error.log"), row.errorLines) << row.answer.body;
        EXPECT_EQ(lastLine("redudev.log"), row.errorLines.back());
        // Both credentials begin with SECRET, so one search per file finds either of them.
        for (const char* file : {"error.log", "redudev.log", "websocket.log", "debug.log"}) {
            EXPECT_EQ(allText(file).find("SECRET"), std::string::npos) << file;
        }
        // A refused attempt ends the wait for authentication as well, so no AUTH_TIMEOUT can
        // follow the AUTH_ERROR.
        EXPECT_EQ(s->FireTimers(), 0);
        disconnect(s);
    }
    EXPECT_TRUE(dataset.Connections.empty());
}

TEST_F(AuthTest, TransportErrorQuotingTheURLHasTheTokenMasked) {
    // Replaces the transport with one that records the request and fails with a text quoting the
    // whole URL, token included. The client gets the same AUTH_ERROR as for a refusal.
    httpClient::SetTransportsForTest(
        [this](Request r) -> boost::asio::awaitable<Result<Response>> {
            requests.push_back(r);
            co_return Result<Response>{{}, Error("Get \"" + r.url + "\": connection refused")};
        },
        {});
    auto s = connect();
    send(s, "SEND_AUTH_INFO", R"({"sessionId":"SECRETSID","token":"SECRETTOKEN"})");
    EXPECT_THAT(s->Take(), ElementsAre(R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_ERROR"}})"));
    EXPECT_EQ(lastLine("error.log"),
              "Get \"http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi?***=1&cmd=svwrlogindetail\": connection refused");
    EXPECT_EQ(allText("error.log").find("SECRET"), std::string::npos);
}

TEST_F(AuthTest, SecondAttemptIsAlreadyAuthedAndClosed) {
    auto s = login("alice");
    send(s, "SEND_AUTH_INFO", R"({"sessionId":"sid-alice","token":"tok"})");
    EXPECT_THAT(s->Take(), ElementsAre(R"({"type":"RECEIVE_ERROR","payload":{"code":"ALREADY_AUTHED"}})"));
    EXPECT_TRUE(s->Closed());
    EXPECT_EQ(lastLine("error.log"), "ALREADY_AUTHED sessionId: [***]");
    EXPECT_EQ(lastLine("redudev.log"), "ALREADY_AUTHED sessionId: [***]");
    // The one request belongs to login; the second attempt is turned away before the back end is
    // asked.
    EXPECT_EQ(requests.size(), 1u);
    disconnect(s);
    EXPECT_TRUE(dataset.Connections.empty());
    // This line is written only when the user still had a list, so closing the session had left
    // its entry in place and disconnect removed it.
    EXPECT_EQ(lastLine("websocket.log"), "[Nobody is connecting.]");
}

TEST_F(AuthTest, ConnectionWithoutTimerKeyIsRefusedWithoutReply) {
    // Made directly instead of through connect, so no authentication timer was ever stored in the
    // session. The attempt fails on that before any request is made, and the connection stays
    // open.
    auto s = std::make_shared<types::MemorySession>();
    send(s, "SEND_AUTH_INFO", R"({"sessionId":"sid-alice","token":"tok"})");
    EXPECT_EQ(lastLine("error.log"), "auth_timer is not present.");
    EXPECT_THAT(s->Take(), IsEmpty());
    EXPECT_FALSE(s->Closed());
    EXPECT_TRUE(requests.empty());
}

TEST_F(AuthTest, TwoConnectionsOfOneUserAreBothListedAndBothReachedByToUser) {
    auto a = login("alice", 1);
    auto b = login("alice", 2);
    ASSERT_EQ(dataset.Connections["alice"].size(), 2u);
    // The number 1.0 is written as 1 in the message.
    ToUser(dataset, "alice", "X/RECEIVE", mapper::Map{{"k", 1.0}});
    const std::string expected = R"({"type":"X/RECEIVE","payload":{"k":1}})";
    EXPECT_THAT(a->Take(), ElementsAre(expected));
    EXPECT_THAT(b->Take(), ElementsAre(expected));
    disconnect(a);
    // Only the closing connection's pointer is erased; the user's entry stays while another
    // connection remains.
    EXPECT_EQ(dataset.Connections["alice"], std::vector<SessionPtr>{b});
    EXPECT_EQ(lastLine("websocket.log"), "user: [alice] connections: [1]");
    // A never-joined connection closing asks for a notice to the empty meeting ID.
    EXPECT_THAT(lastLine("debug.log"),
                ::testing::MatchesRegex("brindle/internal/smartviewer/websocketAPI\\.cpp:[0-9]+: No meeting found\\. id: \\[\\]"));
}

}  // namespace
}  // namespace brindle::smartviewer::testing
