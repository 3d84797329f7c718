/*
 * Drives the connect handler and its neighbours through in-memory sessions and compares replies,
 * webhook requests, log files and the registry with exact expectations. The fixture supplies the
 * dataset, a replaceable webhook and the helpers: send delivers a client message, join completes
 * an approved connect and consumes its output, close ends a session and runs its disconnect
 * handling. Take empties what a session has written, so tests call it before the step they want to
 * observe. webhookBodies and the logs keep growing within a test, hence the cumulative counts and
 * the clearLogs calls.
 */
#include "brindle/internal/webmeeting/handlers.hpp"
#include "brindle/internal/webmeeting/testSupport.hpp"

namespace brindle::webmeeting {
namespace {

using testing::ModuleTest;
using Lines = std::vector<std::string>;

class Connect : public ModuleTest {};

// The ids and credentials hold a space, a slash, a plus and an ampersand, characters that
// QueryEscape alters, so a place that mixes up raw and escaped forms shows in the comparisons.
TEST_F(Connect, ApprovedConnectionIsRegisteredAndAnnounced) {
    config::Set("AllWebSocketLog", "on");
    auto s = newSession();
    send(s, R"({"action":"connect","connect_id":"room 1/x","user_id":"u1","role":"chair",)"
            R"("metadata":"{\"session\":\"s 1/+\",\"token\":\"t&2\",\"n\":7}"})");
    std::string id = clientIDOf(*s);
    ASSERT_EQ(id.size(), 20u);

    ASSERT_EQ(webhookRequests.size(), 1u);
    EXPECT_EQ(webhookRequests[0].method, "POST");
    EXPECT_EQ(webhookRequests[0].url, "http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi");
    EXPECT_EQ(webhookRequests[0].headers, (helper::Headers{{"Content-Type", "application/json"}}));
    // Object keys come out sorted, and metadata is a JSON text inside the JSON body, hence the
    // backslashes. The value "t&2" becomes "t%262", while the number 7 stays as it was.
    EXPECT_EQ(webhookBodies[0], R"({"client_id":")" + id +
                                    R"(","connect_id":"room+1%2Fx","metadata":"{\"n\":7,\"session\":\"s+1%2F%2B\",)"
                                    R"(\"token\":\"t%262\"}","multistream":false,"role":"chair","user_id":"u1"})");
    // Reply and the notice about the newcomer, in either order.
    auto written = s->Take();
    // The notice is spawned apart from the reply. Sorting puts the line starting with "data"
    // before the one starting with "type".
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (Lines{R"({"data":{"Resolution":"","FrameRate":""},"result":"ok","type":"connect"})",
                              R"({"type":"receive_push","data":{"SID_USER":"u1","client_id":")" + id +
                                  R"(","cmd":"update_member_connection","type":"connect"}})"}));
    EXPECT_EQ(log("redudev.log").back(), "\t");  // the info entry ends with a tab line
    std::string info = rawLog("redudev.log");
    EXPECT_NE(info.find("\n\t\tbody: {\"allowed\":true,\"event_metadata\":{\"m\":1}}\n\t\trequest parameter: "
                        "{\"client_id\":\"" +
                        id +
                        "\",\"connect_id\":\"room+1%2Fx\",\"metadata\":\"{\\\"n\\\":7,\\\"session\\\":\\\"***\\\","
                        "\\\"token\\\":\\\"***\\\"}\",\"multistream\":false,\"role\":\"chair\",\"user_id\":\"u1\"}"
                        "\n\t\turl: http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi\n\t\n"),
              std::string::npos)
        << info;

    // No timer is left: firing does nothing.
    EXPECT_EQ(s->FireTimers(), 0);
    EXPECT_FALSE(s->Closed());
    EXPECT_EQ(dataset.Connections.at(id).ConnectID, "room 1/x");
    EXPECT_EQ(dataset.Meetings.at("room 1/x").Chair, Lines{id});

    // Leaving reports the kept event metadata with the connect id as it is.
    close(s);
    EXPECT_TRUE(dataset.Connections.empty());
    EXPECT_TRUE(dataset.Meetings.empty());
    ASSERT_EQ(webhookBodies.size(), 2u);
    EXPECT_EQ(webhookBodies[1], R"({"client_id":")" + id +
                                    R"(","connect_id":"room 1/x","event_metadata":{"m":1},"type":"connection.destroyed"})");
    // Nothing of the credentials in any log.
    for (const char* f : {"error.log", "redudev.log", "websocket.log"}) {
        // Looks for the session value in its plain and escaped spelling and for the start of the
        // escaped token.
        std::string text = rawLog(f);
        EXPECT_EQ(text.find("s 1"), std::string::npos) << f;
        EXPECT_EQ(text.find("s+1"), std::string::npos) << f;
        EXPECT_EQ(text.find("t%26"), std::string::npos) << f;
    }
}

TEST_F(Connect, SilentConnectionTimesOut) {
    config::Set("AllWebSocketLog", "on");
    auto s = newSession("10.0.0.7:4242");
    // One timer is pending, the identification wait of the new session; firing it plays the client
    // that stays silent.
    EXPECT_EQ(s->FireTimers(), 1);
    EXPECT_EQ(s->Written(), Lines{"AUTH_TIMEOUT"});
    EXPECT_TRUE(s->Closed());
    EXPECT_EQ(log("websocket.log"), Lines{"Start connection closing. reason: [not auth] RemoteAddr: [10.0.0.7:4242]"});
    run(OnDisconnect(dataset, s));
    // No connect filled the keys, so both ids are empty in the destruction event, and
    // event_metadata is an empty object.
    EXPECT_EQ(webhookBodies,
              Lines{R"({"client_id":"","connect_id":"","event_metadata":{},"type":"connection.destroyed"})"});
}

TEST_F(Connect, WithoutEventMetadataNoDestructionEvent) {
    // The string is not an object, so connect stores an empty EventMetaData. That differs from the
    // timed-out session, whose key was not set: here closing sends no destruction event, and the
    // connect request remains the single webhook body.
    webhook = [](const httpClient::Request&) {
        return Result<httpClient::Response>{answer(200, R"({"allowed":true,"event_metadata":"text"})"), {}};
    };
    auto s = join("m", "u");
    close(s);
    EXPECT_EQ(webhookBodies.size(), 1u);
    EXPECT_TRUE(dataset.Meetings.empty());
}

TEST_F(Connect, FailuresAnswerAndLogAsDocumented) {
    const std::string goodMeta = R"("metadata":"{\"session\":\"S\",\"token\":\"T\"}")";
    struct Case {
        std::string name;
        std::string message;
        int status;
        std::string answer;
        std::string reply;
        // A failure passed through ErrorWithLog appears twice, once from that call and once when
        // the returned Err is logged. A bad connect_id skips ErrorWithLog, so its text appears
        // once, after the auth_error line.
        Lines errors;
        // True where connect_id is unusable: connect returns before Identity().Begin(), so the
        // session stays open and its wait goes on.
        bool timerLeft = false;
    } cases[] = {
        {"no connect_id", R"({"action":"connect","user_id":"u",)" + goodMeta + "}", 200, "",
         R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})",
         {R"(auth_error: [{"action":"connect","metadata":"{\"session\":\"***\",\"token\":\"***\"}","user_id":"u"}])",
          "key [connect_id] is not present."},
         true},
        {"connect_id a number", R"({"action":"connect","connect_id":5})", 200, "",
         R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})",
         {R"(auth_error: [{"action":"connect","connect_id":5}])", "key [connect_id] is not string."},
         true},
        {"no metadata", R"({"action":"connect","connect_id":"m"})", 200, "", R"({"result":"ng","type":"connection"})",
         {"invalid JSON", "invalid JSON"}},
        {"metadata not an object", R"({"action":"connect","connect_id":"m","metadata":"[1]"})", 200, "",
         R"({"result":"ng","type":"connection"})",
         {"cannot decode a JSON list into a map", "cannot decode a JSON list into a map"}},
        {"no token", R"({"action":"connect","connect_id":"m","metadata":"{\"session\":\"S\"}"})", 200, "",
         R"({"result":"ng","type":"connection"})", {"key [token] is not present.", "key [token] is not present."}},
        {"webhook 500", R"({"action":"connect","connect_id":"m",)" + goodMeta + "}", 500, "",
         R"({"reason":"AUTH_WEBHOOK_FAILURE","result":"ng","type":"connection"})",
         {"status code: 500", "status code: 500"}},
        {"webhook not an object", R"({"action":"connect","connect_id":"m",)" + goodMeta + "}", 200, "[true]",
         R"({"reason":"AUTH_WEBHOOK_FAILURE","result":"ng","type":"connection"})",
         {"cannot decode a JSON list into a map", "cannot decode a JSON list into a map"}},
        {"allowed missing", R"({"action":"connect","connect_id":"m",)" + goodMeta + "}", 200, R"({"reason":"x"})",
         R"({"result":"ng","type":"connection"})",
         {"key [allowed] is not present.", "key [allowed] is not present."}},
        {"refused with reason", R"({"action":"connect","connect_id":"m",)" + goodMeta + "}", 200,
         R"({"allowed":false,"reason":"FULL"})", R"({"reason":"FULL","result":"ng","type":"connect"})",
         {"FULL", "FULL"}},
        {"refused without reason", R"({"action":"connect","connect_id":"m",)" + goodMeta + "}", 200,
         R"({"allowed":false})", R"({"reason":"unknown","result":"ng","type":"connect"})",
         {"key [reason] is not present.", "key [reason] is not present."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        webhook = [&](const httpClient::Request&) {
            return Result<httpClient::Response>{answer(c.status, c.answer), {}};
        };
        clearLogs();
        auto s = newSession();
        send(s, c.message);
        EXPECT_EQ(s->Take(), Lines{c.reply});
        EXPECT_EQ(log("error.log"), c.errors);
        // A refused identification closes the connection; one that never reached
        // the webhook leaves its wait running.
        EXPECT_EQ(s->Closed(), !c.timerLeft);
        EXPECT_EQ(s->FireTimers(), c.timerLeft ? 1 : 0);
        EXPECT_TRUE(dataset.Connections.empty());
        EXPECT_TRUE(dataset.Meetings.empty());
    }
}

TEST_F(Connect, TransportFailureIsAWebhookFailure) {
    // With no transport the request fails before there is a status code. AccessToWebhook returns
    // that as its error too, so the client sees the same reason as for a 500 response.
    httpClient::SetTransportsForTest({}, {});
    auto s = newSession();
    send(s, connectMessage("m", "u", "chair"));
    EXPECT_EQ(s->Take(), Lines{R"({"reason":"AUTH_WEBHOOK_FAILURE","result":"ng","type":"connection"})"});
    EXPECT_EQ(log("error.log"), (Lines{"the back-end client is not set up", "the back-end client is not set up"}));
}

TEST_F(Connect, SecondConnectChangesNothing) {
    auto s = join("m", "u", "chair");
    std::string id = clientIDOf(*s);
    clearLogs();
    send(s, connectMessage("other", "v", "normal"));
    EXPECT_EQ(s->Take(), Lines{R"({"reason":"ALREADY_CONNECTED","result":"ng","type":"connect"})"});
    EXPECT_EQ(webhookBodies.size(), 1u);
    EXPECT_EQ(clientIDOf(*s), id);
    EXPECT_EQ(dataset.Connections.size(), 1u);
    EXPECT_EQ(dataset.Meetings.count("other"), 0u);
    EXPECT_EQ(log("error.log").size(), 2u);

    // Also after a refused first attempt, which closes the connection: a connect
    // read before the close took effect asks the webhook nothing.
    webhook = [](const httpClient::Request&) {
        return Result<httpClient::Response>{answer(200, R"({"allowed":false,"reason":"NO"})"), {}};
    };
    auto r = newSession();
    send(r, connectMessage("m", "w", "chair"));
    EXPECT_TRUE(r->Closed());
    send(r, connectMessage("m", "w", "chair"));
    // The second connect's ALREADY_CONNECTED reply is absent because the session is already
    // closed; the log line below shows that the message was handled.
    EXPECT_EQ(r->Take(), (Lines{R"({"reason":"NO","result":"ng","type":"connect"})"}));
    // One request for s and one for r; the two rejected repeats added none.
    EXPECT_EQ(webhookBodies.size(), 2u);
    EXPECT_EQ(log("error.log").back(), "connect error: already connected. RemoteAddr: [127.0.0.1:50000]");
}

// Five messages arrive, none of them a usable action. The first is cut off and the second is a
// list, while null is valid JSON without members. Even the text that cannot be parsed is logged
// with the session value replaced by ***.
TEST_F(Connect, MessagesThatAreNotActions) {
    auto s = newSession("1.2.3.4:5");
    send(s, R"({"action":"connect","metadata":"{\"session\":\"SECRET\",)");
    send(s, "[1,2]");
    send(s, R"({"action":5})");
    send(s, "null");
    send(s, R"({"action":"Offer"})");
    EXPECT_EQ(s->Take(), (Lines{R"({"reason":"DATA_INVALID","result":"ng"})", R"({"reason":"DATA_INVALID","result":"ng"})",
                                R"({"reason":"UNKNOWN_ACTION","result":"ng","type":"Offer"})"}));
    EXPECT_EQ(log("error.log"),
              (Lines{R"(json parse error: {"action":"connect","metadata":"{\"session\":\"***\", remoteAddr: 1.2.3.4:5)",
                     "json parse error: [1,2] remoteAddr: 1.2.3.4:5", "action is not present.",
                     "action is not present.", "unknown action: [Offer]", "unknown action: [Offer]"}));
}

TEST_F(Connect, ReplyThatCannotBeSerialised) {
    auto s = newSession();
    std::string bad = "bad\xff";
    // Action is called directly with the bad name. The unknown-action reply would repeat it as its
    // type, and the serialiser accepts only valid UTF-8, so a fixed plain-text message is sent
    // instead. The bytes b, a, d take indexes 0 to 2, which puts 0xFF at 3.
    run(Action(dataset, s, {{"action", bad}}, bad));
    EXPECT_EQ(s->Take(), Lines{"message parseing error"});
    EXPECT_EQ(log("error.log").back(), "invalid UTF-8 byte at index 3: 0xFF");
}

TEST_F(Connect, SameUserReplacesTheOlderConnection) {
    auto a = join("m", "u1", "chair");
    auto b = join("m", "u2", "normal");
    std::string idA = clientIDOf(*a), idB = clientIDOf(*b);
    // b reports WebRTC running towards a.
    send(b, R"({"action":"webrtc_started","client_id":")" + idA + R"("})");
    b->Take();

    auto a2 = join("m", "u1", "chair");
    std::string idA2 = clientIDOf(*a2);
    // Drops the newcomer's notice so that the check after a's disconnect sees only what that
    // disconnect sends.
    b->Take();
    EXPECT_TRUE(a->Closed());
    const Meeting& m = dataset.Meetings.at("m");
    EXPECT_EQ(m.Chair, (Lines{idA, idA2}));  // until a's own disconnect
    EXPECT_EQ(m.UserIDMap, (std::map<std::string, std::string>{{idB, "u2"}, {idA2, "u1"}}));
    ASSERT_EQ(m.WebRTCStatus.size(), 2u);
    // Index 0 is b: its entry for a was removed together with a's status. a2 came last and holds
    // the ready entry for b.
    EXPECT_TRUE(m.WebRTCStatus[0].OfferTo.empty());
    EXPECT_EQ(m.WebRTCStatus[1].OfferTo, (std::map<std::string, std::string>{{idB, "ready"}}));

    run(OnDisconnect(dataset, a));
    EXPECT_TRUE(b->Take().empty());  // no stop notice for a replaced connection
    EXPECT_EQ(dataset.Meetings.at("m").Chair, Lines{idA2});
    EXPECT_EQ(dataset.Connections.count(idA), 0u);
}

TEST_F(Connect, LeavingStopsRunningPeersOnly) {
    auto a = join("m", "ua", "chair");
    auto b = join("m", "ub", "normal");
    auto c = join("m", "uc", "normal");
    std::string idA = clientIDOf(*a), idB = clientIDOf(*b), idC = clientIDOf(*c);
    // Of the three pairs, b to a and c to b are started here, while c to a stays ready. Closing b
    // therefore notifies both others, and closing a afterwards sends c nothing.
    send(b, R"({"action":"webrtc_started","client_id":")" + idA + R"("})");
    send(c, R"({"action":"webrtc_started","client_id":")" + idB + R"("})");
    for (auto* s : {&a, &b, &c}) (*s)->Take();

    close(b);
    EXPECT_EQ(a->Take(), Lines{R"({"client_id":")" + idB + R"(","reconnect":false,"type":"stop_webrtc"})"});
    EXPECT_EQ(c->Take(), Lines{R"({"client_id":")" + idB + R"(","reconnect":false,"type":"stop_webrtc"})"});
    close(a);
    EXPECT_TRUE(c->Take().empty());
    // The chair has left, but the meeting stays while a normal participant is listed.
    EXPECT_EQ(dataset.Meetings.at("m").Normal, Lines{idC});
    close(c);
    EXPECT_TRUE(dataset.Meetings.empty());
    EXPECT_TRUE(dataset.Connections.empty());
}

TEST_F(Connect, OtherRolesAreRegisteredButNotInRoleLists) {
    auto chair = join("m", "u1", "chair");
    auto guest = join("m", "u2", "observer");
    std::string idGuest = clientIDOf(*guest);
    // This reference holds until the chair leaves, which erases the meeting; the checks after that
    // do not use it.
    const Meeting& m = dataset.Meetings.at("m");
    EXPECT_EQ(m.Chair.size(), 1u);
    EXPECT_TRUE(m.Normal.empty());
    EXPECT_EQ(m.UserIDMap.count(idGuest), 1u);
    // The newcomer's announcement reached the chair, not the guest.
    EXPECT_EQ(chair->Take().size(), 1u);
    EXPECT_TRUE(guest->Take().empty());

    // The meeting goes with its last chair; the guest's registration goes with it
    // when it leaves.
    close(chair);
    EXPECT_TRUE(dataset.Meetings.empty());
    EXPECT_EQ(dataset.Connections.count(idGuest), 1u);
    clearLogs();
    // The meeting is gone by now, so the disconnect handler logs that it was not found, still
    // removes the connection and sends no destruction event.
    close(guest);
    EXPECT_TRUE(dataset.Connections.empty());
    EXPECT_EQ(log("error.log"), Lines{"DisconnectError: meeting information is not found: connectID: [m]"});
    EXPECT_EQ(webhookBodies.size(), 2u + 1u);  // two connects, the chair's destruction only
}

}  // namespace
}  // namespace brindle::webmeeting
