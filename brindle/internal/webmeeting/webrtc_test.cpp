/*
 * Sends JSON messages to the WebRTC actions and compares replies, relayed messages, stored pair
 * states and log lines with exact expectations. Sessions a, b and c sit in meeting "m" with users
 * ua, ub and uc, in joining order, and x sits in meeting "n". Take returns what a session was sent
 * and empties it, so tests drain a session before checking what comes next. The second fixture
 * adds a shared secret and a clock it controls, which makes the generated TURN logins predictable.
 */
#include "brindle/internal/webmeeting/handlers.hpp"
#include "brindle/internal/webmeeting/testSupport.hpp"

#include <chrono>
#include <fstream>

namespace brindle::webmeeting {
namespace {

using Lines = std::vector<std::string>;
using State = std::map<std::string, std::string>;

// Gives the tests a view of the stored state behind the replies, since several requests are
// answered alike whether or not they changed anything.
class WebRTC : public testing::TwoMeetings {
protected:
    // The index follows the joining order: 0 is a and 2 is c. A missing meeting or index throws
    // and fails the test. The reference stays tied to the dataset, so it shows later changes too.
    const State& offerTo(int index) { return dataset.Meetings.at("m").WebRTCStatus.at(index).OfferTo; }
    // The list as loaded, with no login made for a particular user.
    std::string ice() { return iceserverConfig::DataJSON(); }
};

// Covers all three relayed actions and what sets an offer apart from the other two.
TEST_F(WebRTC, NegotiationIsRelayedToTheTarget) {
    send(b, R"({"action":"offer","client_id":")" + idA + R"(","data":{"sdp":"v=0","type":"offer"}})");
    EXPECT_EQ(b->Take(), Lines{R"({"result":"ok","type":"sent_offer"})"});
    // The target learns the sender twice over, as client_id and as user_id "ub". Without a shared
    // secret the list equals the loaded one.
    EXPECT_EQ(a->Take(), Lines{R"({"client_id":")" + idB + R"(","data":{"sdp":"v=0","type":"offer"},"iceServers":)" +
                               ice() + R"(,"type":"offer","user_id":"ub"})"});
    // Pins the list's member order. It is not alphabetical, which is why the relayed offer has to
    // carry it as text.
    EXPECT_EQ(ice(), R"([{"urls":["stun:localhost:3478","turn:localhost:3478"],"credential":"","username":"tvxa"}])");

    send(a, R"({"action":"answer","client_id":")" + idB + R"(","data":{"sdp":"v=1"}})");
    // Data that is no object does not fail the request; b receives null in its place below.
    send(a, R"({"action":"exchange_candidate","client_id":")" + idB + R"(","data":"not an object"})");
    EXPECT_EQ(a->Take(), (Lines{R"({"result":"ok","type":"sent_answer"})",
                                R"({"result":"ok","type":"sent_exchange_candidate"})"}));
    EXPECT_EQ(b->Take(), (Lines{R"({"client_id":")" + idA + R"(","data":{"sdp":"v=1"},"type":"answer"})",
                                R"({"client_id":")" + idA + R"(","data":null,"type":"exchange_candidate"})"}));

    // To itself, and twice: relayed each time; the pair state is untouched.
    send(c, R"({"action":"offer","client_id":")" + idC + R"(","data":{}})");
    send(c, R"({"action":"offer","client_id":")" + idC + R"(","data":{}})");
    // Two offers with two lines for each of them, the relayed offer and the "sent_offer" reply,
    // make four.
    EXPECT_EQ(c->Take().size(), 4u);
    // Both pairs are ready from joining alone. Relaying an offer does not make a pair started;
    // that takes webrtc_started.
    EXPECT_EQ(offerTo(2), (State{{idA, "ready"}, {idB, "ready"}}));
}

// Runs one rejected message per case: a target in another meeting, an unknown target, a client_id
// that is no string, and a sender outside any meeting.
TEST_F(WebRTC, NegotiationFailures) {
    auto stranger = newSession();
    // The errors field is the complete error.log expected after the message, including repeated
    // lines.
    struct Case {
        std::shared_ptr<types::MemorySession> from;
        std::string message;
        std::string reply;
        Lines errors;
    } cases[] = {
        {b, R"({"action":"offer","client_id":")" + idX + R"(","data":{}})",
         R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})",
         {"offer error : cannot communicate to different channels. from: [m] to: [n]"}},
        {b, R"({"action":"answer","client_id":"nobody"})", R"({"reason":"DATA_INVALID","result":"ng","type":"answer"})",
         {"answer error: client_id [nobody] is not present"}},
        {b, R"({"action":"exchange_candidate","client_id":7})",
         R"({"reason":"DATA_INVALID","result":"ng","type":"exchange_candidate"})",
         {R"(exchange_candidate error: [{"action":"exchange_candidate","client_id":7}])",
          R"(exchange_candidate error: [{"action":"exchange_candidate","client_id":7}])"}},
        {stranger, R"({"action":"offer","client_id":")" + idA + R"("})",
         R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})",
         {R"(offer error: [{"action":"offer","client_id":")" + idA + R"("}])",
          R"(offer error: [{"action":"offer","client_id":")" + idA + R"("}])"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.message);
        // The log must start empty for every case, because it is compared as a whole.
        clearLogs();
        send(tc.from, tc.message);
        EXPECT_EQ(tc.from->Take(), Lines{tc.reply});
        // An error made by ErrorWithLogf is logged there and again by Action, so it is expected
        // twice. One made as a plain Error appears once.
        EXPECT_EQ(log("error.log"), tc.errors);
    }
    // A refused message must not leak to anybody, neither the named target nor another
    // participant.
    for (auto* s : {&a, &b, &c, &x}) EXPECT_TRUE((*s)->Take().empty());
}

TEST_F(WebRTC, OfferableClientsAndUsers) {
    send(c, R"({"action":"get_offerable_clients","taskID":"t1"})");
    Lines offer = {idA, idB};
    // Client IDs are generated, so their order is not known in advance. The handler lists peers in
    // map order, hence the sort.
    std::sort(offer.begin(), offer.end());
    std::map<std::string, std::string> users{{idA, "ua"}, {idB, "ub"}, {idC, "uc"}};
    // Built from an ordered map so that its text has the same key order as the reply.
    nlohmann::json usersJSON(users);
    EXPECT_EQ(c->Take(), Lines{R"({"iceServers":)" + ice() + R"(,"offerTo":[")" + offer[0] + R"(",")" + offer[1] +
                               R"("],"result":"ok","taskID":"t1","type":"get_offerable_clients","userIDMap":)" +
                               usersJSON.dump() + "}"});

    // The first participant of a meeting has nobody to offer to and must get an empty array, with
    // itself in the user map.
    auto first = join("solo", "u", "chair");
    send(first, R"({"action":"get_offerable_clients","taskID":"t"})");
    EXPECT_EQ(first->Take(), Lines{R"({"iceServers":)" + ice() +
                                   R"(,"offerTo":[],"result":"ok","taskID":"t","type":"get_offerable_clients",)"
                                   R"("userIDMap":{")" + clientIDOf(*first) + R"(":"u"}})"});

    // The taskID is required even though the handler merely echoes it.
    send(a, R"({"action":"get_offerable_clients"})");
    EXPECT_EQ(a->Take(), Lines{R"({"reason":"DATA_INVALID","result":"ng","type":"get_offerable_clients"})"});
    EXPECT_EQ(log("error.log").back(),
              R"(get_offerable_clients error: [{"action":"get_offerable_clients"}], error: [key [taskID] is not present.])");
}

// Walks pairs through ready, started and back, from the side that holds the entry and from the
// side that does not. The reply alone says little here, so the stored state, the peer's messages
// and the log are checked as well.
TEST_F(WebRTC, PairStatesFollowTheTable) {
    // Returns the reply and so also empties the session, which keeps it out of later comparisons.
    auto started = [&](const std::shared_ptr<types::MemorySession>& s, const std::string& peer) {
        send(s, R"({"action":"webrtc_started","client_id":")" + peer + R"("})");
        return s->Take();
    };
    // The later participant owns the pair.
    EXPECT_EQ(started(c, idA), Lines{R"({"client_id":")" + idA + R"(","result":"ok","type":"webrtc_started"})"});
    EXPECT_EQ(offerTo(2).at(idA), "started");
    // Reporting the same start again is accepted and leaves the pair started.
    started(c, idA);
    EXPECT_EQ(offerTo(2).at(idA), "started");
    // The earlier one changes nothing.
    EXPECT_EQ(started(a, idC), Lines{R"({"client_id":")" + idC + R"(","result":"ok","type":"webrtc_started"})"});
    // The reply to a looked like success, yet no entry may have been created on its side.
    EXPECT_TRUE(offerTo(0).empty());

    // The pair is started at this point, but a has no entry for c. The stop is therefore answered
    // "ok", c hears nothing and the logged status is empty.
    send(a, R"({"action":"stop_webrtc","client_id":")" + idC + R"("})");
    EXPECT_EQ(a->Take(), Lines{R"({"result":"ok","type":"stop_webrtc"})"});
    EXPECT_TRUE(c->Take().empty());
    EXPECT_EQ(log("redudev.log").back(), "stop_webrtc error: target has not started WebRTC: message: status: []");

    // The holder's stop does reach the peer, with the sender's ID and the reconnect flag, and
    // makes the pair ready again.
    send(c, R"({"action":"stop_webrtc","client_id":")" + idA + R"(","reconnect":true})");
    EXPECT_EQ(c->Take(), Lines{R"({"result":"ok","type":"stop_webrtc"})"});
    EXPECT_EQ(a->Take(), Lines{R"({"client_id":")" + idC + R"(","reconnect":true,"type":"stop_webrtc"})"});
    EXPECT_EQ(offerTo(2).at(idA), "ready");

    // A second stop finds the pair ready. Compare the logged status [ready] with the empty one
    // above, where there was no entry.
    send(c, R"({"action":"stop_webrtc","client_id":")" + idA + R"("})");
    EXPECT_TRUE(a->Take().empty());
    EXPECT_EQ(log("redudev.log").back(),
              "stop_webrtc error: target has not started WebRTC: message: status: [ready]");

    // The other pair of c, stopped without a reconnect flag, shows that the flag is sent as false
    // and not left out.
    started(c, idB);
    send(c, R"({"action":"stop_webrtc","client_id":")" + idB + R"("})");
    c->Take();
    EXPECT_EQ(b->Take(), Lines{R"({"client_id":")" + idC + R"(","reconnect":false,"type":"stop_webrtc"})"});

    // A session that has not joined has an empty ConnectID, which is why the log lines end in [].
    auto stranger = newSession();
    clearLogs();
    send(stranger, R"({"action":"webrtc_started","client_id":"p"})");
    send(stranger, R"({"action":"stop_webrtc","client_id":"p"})");
    send(c, R"({"action":"stop_webrtc"})");
    EXPECT_EQ(stranger->Take(), (Lines{R"({"reason":"DATA_INVALID","result":"ng","type":"webrtc_started"})",
                                       R"({"reason":"DATA_INVALID","result":"ng","type":"stop_webrtc"})"}));
    EXPECT_EQ(c->Take(), Lines{R"({"reason":"DATA_INVALID","result":"ng","type":"stop_webrtc"})"});
    // Three refused messages give six lines, as these errors are logged both when made and when
    // answered.
    EXPECT_EQ(log("error.log"),
              (Lines{"webrtc_started error: target meeting information is not found: connectID: []",
                     "webrtc_started error: target meeting information is not found: connectID: []",
                     "stop_webrtc error: target meeting information is not found: connectID: []",
                     "stop_webrtc error: target meeting information is not found: connectID: []",
                     R"(stop_webrtc error: target clientID is not present: message: [{"action":"stop_webrtc"}])",
                     R"(stop_webrtc error: target clientID is not present: message: [{"action":"stop_webrtc"}])"}));
}

// Checks both uses of the quality: the notice to those present and the stored value for those who
// join later.
TEST_F(WebRTC, VideoQualityReachesTheMeetingAndLaterJoiners) {
    send(b, R"({"action":"request_video_quality","param":{"data":{"resolution":"720p","frameRate":"30","k":1}}})");
    // The requester is notified like everybody else in the meeting, after its own reply. The extra
    // member "k" passes through untouched.
    EXPECT_EQ(b->Take(), (Lines{R"({"result":"ok","type":"push"})",
                                R"({"type":"receive_push","data":{"frameRate":"30","k":1,"resolution":"720p"}})"}));
    EXPECT_EQ(a->Take(), Lines{R"({"type":"receive_push","data":{"frameRate":"30","k":1,"resolution":"720p"}})"});
    EXPECT_TRUE(x->Take().empty());

    // A later joiner gets the stored quality and not the notice: the member names are capitalised
    // and "k" is gone.
    auto late = newSession();
    send(late, connectMessage("m", "ul", "normal"));
    auto written = late->Take();
    // Joining writes other messages too, so the expected line is searched for rather than compared
    // with the whole output.
    EXPECT_NE(std::find(written.begin(), written.end(),
                        R"({"data":{"Resolution":"720p","FrameRate":"30"},"result":"ok","type":"connect"})"),
              written.end());

    // Without frameRate: the resolution stays stored, nobody is told, "ok".
    clearLogs();
    // Clears what earlier steps left with c and a, so that the next checks see just the incomplete
    // request.
    c->Take();
    a->Take();
    send(c, R"({"action":"request_video_quality","param":{"data":{"resolution":"1080p"}}})");
    EXPECT_EQ(c->Take(), Lines{R"({"reason":"DATA_INVALID","result":"ok","type":"request_video_quality"})"});
    EXPECT_TRUE(a->Take().empty());
    // The new resolution was stored before frameRate was found missing, so it now stands beside
    // the old frame rate.
    EXPECT_EQ(dataset.Meetings.at("m").VideoQuality.Resolution, "1080p");
    EXPECT_EQ(dataset.Meetings.at("m").VideoQuality.FrameRate, "30");
    // The missing value goes to the information log; error.log is left for the malformed request
    // below.
    EXPECT_EQ(log("redudev.log"), Lines{"[request_video_quality]: key [frameRate] is not present."});

    // Here data is a number, which is refused before any field is read. This time the result is
    // "ng".
    send(c, R"({"action":"request_video_quality","param":{"data":5}})");
    EXPECT_EQ(c->Take(), Lines{R"({"reason":"DATA_INVALID","result":"ng","type":"request_video_quality"})"});
    EXPECT_EQ(log("error.log"), (Lines{"key [data] is not map. number", "key [data] is not map. number"}));

    auto stranger = newSession();
    send(stranger, R"({"action":"request_video_quality","param":{"data":{}}})");
    EXPECT_EQ(stranger->Take(), Lines{R"({"reason":"DATA_INVALID","result":"ng","type":"request_video_quality"})"});
    // Entries 0 and 1 belong to the malformed request above, so index 2 is the first line caused
    // by the session without a meeting.
    EXPECT_EQ(log("error.log").at(2), "No meeting information found. connectID: []");
}

// Follows a request to a user and the response back to a client, then the messages that reach
// nobody or are refused.
TEST_F(WebRTC, AwaitRequestAndResponse) {
    // The claimed "_reqUserId" must not survive: c receives "ua", taken from the meeting, together
    // with a's client ID.
    send(a, R"({"action":"await_request","param":{"data":{"_awaitID":"w1","_user_id":"uc","q":"?",)"
            R"("_reqUserId":"forged"}}})");
    EXPECT_EQ(a->Take(), Lines{R"({"result":"ok","type":"push"})"});
    EXPECT_EQ(c->Take(), Lines{R"({"type":"receive_push","data":{"_awaitID":"w1","_reqClientId":")" + idA +
                               R"(","_reqUserId":"ua","_user_id":"uc","q":"?"}})"});

    // No participant of "m" has this user ID. The request is still confirmed, and x in the other
    // meeting gets nothing.
    send(a, R"({"action":"await_request","param":{"data":{"_awaitID":"w2","_user_id":"ux"}}})");
    EXPECT_EQ(a->Take(), Lines{R"({"result":"ok","type":"push"})"});
    EXPECT_TRUE(x->Take().empty());

    // The response names a's client ID directly. Its cmd comes back with the suffix and "v" is
    // carried along unchanged.
    send(c, R"({"action":"await_response","param":{"data":{"_target_client_id":")" + idA +
                R"(","cmd":"ask","v":[1]}}})");
    EXPECT_EQ(c->Take(), Lines{R"({"result":"ok","type":"push"})"});
    EXPECT_EQ(a->Take(), Lines{R"({"type":"receive_push","data":{"_target_client_id":")" + idA +
                               R"(","cmd":"ask_response","v":[1]}})"});
    // Another meeting's participant is not reached.
    send(c, R"({"action":"await_response","param":{"data":{"_target_client_id":")" + idX + R"(","cmd":"ask"}}})");
    EXPECT_TRUE(x->Take().empty());

    clearLogs();
    send(a, R"({"action":"await_request","param":{"data":{"_user_id":"uc"}}})");
    send(a, R"({"action":"await_response","param":{"data":{"_target_client_id":"t"}}})");
    send(a, R"({"action":"await_response","param":[]})");
    EXPECT_EQ(a->Take(), (Lines{R"({"reason":"DATA_INVALID","result":"ng","type":"await_request"})",
                                R"({"reason":"DATA_INVALID","result":"ng","type":"await_response"})",
                                R"({"reason":"DATA_INVALID","result":"ng","type":"await_response"})"}));
    // Two lines per message again. The third message fails at param itself, an array, so data is
    // not looked at.
    EXPECT_EQ(log("error.log"),
              (Lines{"key [_awaitID] is not present.", "key [_awaitID] is not present.", "key [cmd] is not present.",
                     "key [cmd] is not present.", "key [param] is not map. list", "key [param] is not map. list"}));

    // The two actions treat a sender without a meeting differently: the response is confirmed
    // although it reaches nobody, while the request is refused.
    auto stranger = newSession();
    send(stranger, R"({"action":"await_response","param":{"data":{"_target_client_id":")" + idA +
                       R"(","cmd":"x"}}})");
    send(stranger, R"({"action":"await_request","param":{"data":{"_awaitID":"w","_user_id":"ua"}}})");
    EXPECT_EQ(stranger->Take(), (Lines{R"({"result":"ok","type":"push"})",
                                       R"({"reason":"DATA_INVALID","result":"ng","type":"await_request"})"}));
    EXPECT_TRUE(a->Take().empty());
}

// With a shared secret every client's list carries a TURN login for its own user,
// made when the list is sent. The expected credentials were computed apart from
// this code, with OpenSSL's command line:
//   printf '%s' '1700086400:uc' | openssl dgst -sha1 -hmac 's3cret-of-brindle' -binary | base64
class TurnLogins : public WebRTC {
protected:
    // The list file is written and the secret set before load() runs, and the base SetUp comes
    // first. The second record holds no TURN URL and the third has an old login, so both keeping
    // and replacing are covered.
    void SetUp() override {
        WebRTC::SetUp();
        std::ofstream(dir_ / "iceservers.conf")
            << R"([{"urls":["stun:h:3478","turn:h:3478"]},{"urls":["stun:s:1"],"username":"keep","credential":"me"},)"
               R"({"urls":["TURNS:t:5349?transport=tcp"],"username":"static","credential":"old"}])";
        config::Set("iceServerSharedSecret", "s3cret-of-brindle");
        load();
        iceserverConfig::SetClock([this] { return now; });
    }
    // The clock function captures this fixture, so it is removed before the fixture goes away.
    // Otherwise a later call would read a destroyed object.
    void TearDown() override {
        iceserverConfig::SetClock({});
        WebRTC::TearDown();
    }
    void load() {
        // Leaves the log empty after loading, so tests find only lines of their own steps.
        iceserverConfig::Load();
        clearLogs();
    }
    // The list with the login in both TURN entries; the STUN entry stays as loaded.
    static std::string list(const std::string& userName, const std::string& credential) {
        // One login is shared by both TURN entries. The first had none when loaded and mixes STUN
        // with TURN; the other is written TURNS in capitals and has its login replaced all the
        // same.
        std::string login = R"("credential":")" + credential + R"(","username":")" + userName + R"("})";
        return R"([{"urls":["stun:h:3478","turn:h:3478"],)" + login +
               R"(,{"urls":["stun:s:1"],"credential":"me","username":"keep"},)"
               R"({"urls":["TURNS:t:5349?transport=tcp"],)" + login + "]";
    }
    std::string offerableList(const std::shared_ptr<types::MemorySession>& s) {
        send(s, R"({"action":"get_offerable_clients","taskID":"t"})");
        auto lines = s->Take();
        // Returns a text instead of failing on lines[0], so a wrong number of replies shows up in
        // the comparison that follows.
        if (lines.size() != 1) return "replies: " + std::to_string(lines.size());
        // ordered_json keeps the members as they were sent. The plain json type would sort them
        // and hide a wrong order.
        return nlohmann::ordered_json::parse(lines[0])["iceServers"].dump();
    }

    // Fixed start of the test clock, in seconds since the epoch. Tests move it to change the
    // expiry.
    std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
};

TEST_F(TurnLogins, EachListCarriesALoginForItsReceiver) {
    // The user name is the expiry, a colon and the user ID. With no lifetime set, 86400 seconds
    // are added: 1700000000 + 86400 = 1700086400.
    const std::string forUC = list("1700086400:uc", "Jkjy1/rn7bVhOmkpF+y2Iq+b3Qg=");
    EXPECT_EQ(offerableList(c), forUC);
    // The offer's list is made for its target, not for the sender.
    send(b, R"({"action":"offer","client_id":")" + idA + R"(","data":{}})");
    // The login is for ua, who receives the offer, while user_id names the sender ub.
    EXPECT_EQ(a->Take(), Lines{R"({"client_id":")" + idB + R"(","data":{},"iceServers":)" +
                               list("1700086400:ua", "p24PgOeFnPh0OV/Pbby7pwCX0ls=") +
                               R"(,"type":"offer","user_id":"ub"})"});
    // Made when sent: a second later, a later expiry.
    now += std::chrono::seconds(1);
    EXPECT_EQ(offerableList(c), list("1700086401:uc", "HTQOIHqbf0bnKMqDgUg750dED8s="));
    // Puts the clock back, since the cases below expect 1700086400 again.
    now -= std::chrono::seconds(1);

    // Users without an id, and with the separator in theirs.
    struct Case {
        // An empty user ID leaves the name ending in its colon, and a colon inside an ID is kept
        // without escaping.
        std::string user, userName, credential;
    } users[] = {{"", "1700086400:", "512DZOgG2zTz22GHxdA6zOjEwpE="},
                 {"a:b", "1700086400:a:b", "h1QbPOwfoGH/hMRLBvKtWsZ/BIQ="}};
    for (const auto& u : users) {
        // Each user joins a meeting of its own, so the list is requested by its sole participant.
        EXPECT_EQ(offerableList(join("solo-" + u.user, u.user)), list(u.userName, u.credential)) << u.user;
    }
    // The list loaded at start is not touched.
    EXPECT_EQ(ice(), R"([{"urls":["stun:h:3478","turn:h:3478"],"credential":"","username":"tvxa"},)"
                     R"({"urls":["stun:s:1"],"credential":"me","username":"keep"},)"
                     R"({"urls":["TURNS:t:5349?transport=tcp"],"credential":"old","username":"static"}])");
    EXPECT_TRUE(log("error.log").empty());
}

// Checks how the configured lifetime moves the expiry: 600 gives 1700000600 and 3600 gives
// 1700003600. Zero and "1h" are reported and fall back to 86400 seconds.
TEST_F(TurnLogins, LifetimeSetting) {
    struct Case {
        const char* ttl;
        std::string list;
        Lines errors;
    } cases[] = {
        {"600", list("1700000600:uc", "2v8ZCSIghBooxofQdWeSt/qq38s="), {}},
        {"3600", list("1700003600:uc", "JU2IrXrUO6DUOC7reYBxhA+m8NE="), {}},
        {"0", list("1700086400:uc", "Jkjy1/rn7bVhOmkpF+y2Iq+b3Qg="),
         {"iceServerCredentialTTL in redudev.conf is invalid value. iceServerCredentialTTL must be set to a value "
          "greater than or equal to 1. value:[0]"}},
        {"1h", list("1700086400:uc", "Jkjy1/rn7bVhOmkpF+y2Iq+b3Qg="),
         {R"(iceServerCredentialTTL in redudev.conf is invalid value. iceServerCredentialTTL:[1h] detail:[parsing "1h": invalid syntax])"}},
    };
    for (const auto& tc : cases) {
        config::Set("iceServerCredentialTTL", tc.ttl);
        // Calls Load directly, because the fixture's load() would clear the messages that are
        // compared below.
        iceserverConfig::Load();
        EXPECT_EQ(offerableList(c), tc.list) << tc.ttl;
        EXPECT_EQ(log("error.log"), tc.errors) << tc.ttl;
        clearLogs();
    }
}

}  // namespace
}  // namespace brindle::webmeeting
