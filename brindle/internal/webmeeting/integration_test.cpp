// The module behind the real listener on loopback: browsers offering
// "echo-protocol", a stand-in for the suite's webhook that records every body, and
// /api calls from an allowed and a refused address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::webmeeting {
namespace {

using namespace std::chrono_literals;
using integratedServer::testing::ClientOptions;
using integratedServer::testing::HttpExchange;
using integratedServer::testing::Received;
using integratedServer::testing::TestServer;
using integratedServer::testing::WsClient;

// Upper bound for a single receive or close, so a reply that never comes fails the test instead of
// hanging it.
constexpr auto wait = 3s;
// Expected word for word inside replies. The fixture writes no iceservers.conf into its directory,
// so the default list stays in use.
const std::string ice =
    R"([{"urls":["stun:localhost:3478","turn:localhost:3478"],"credential":"","username":"tvxa"}])";

// Gives every test its own listener, webhook and directory. Messages are compared as exact text,
// so member order counts, and each browser's messages must be read in turn: one left unread turns
// up in the next comparison.
class Signalling : public ::testing::Test {
protected:
    void SetUp() override { start("localhost"); }
    // The server goes first, while the configuration and logger it was started with are still set
    // up.
    void TearDown() override {
        stopServer();
        config::ResetForTest();
        logger::ResetForTest();
        std::filesystem::remove_all(dir_);
    }

    // Closes the browsers and waits until their disconnect handlers have emptied
    // the registry, so that the server stops with no session left in it.
    void stopServer() {
        for (auto& ws : browsers_) ws->Close(1000, wait);
        browsers_.clear();
        // Null when start failed at its assertion or the server was stopped before; there is no
        // registry to wait for then.
        if (!server_) return;
        auto& dataset = server_->Server().webmeetingDataset;
        // At most 300 rounds of 10 ms, about three seconds; after that the server is stopped even
        // if sessions remain.
        for (int i = 0; i < 300; ++i) {
            {
                // The inner scope releases the lock before the sleep. Held across it, the lock
                // would keep out the disconnect handlers that need the writer lock to empty the
                // registry.
                std::shared_lock lock(dataset.Mutex);
                if (dataset.Connections.empty() && dataset.Meetings.empty()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        server_->Stop();
        server_.reset();
    }

    // True once the registry has no connection of the client id (bounded wait).
    bool forgotten(const std::string& clientID) {
        auto& dataset = server_->Server().webmeetingDataset;
        for (int i = 0; i < 300; ++i) {
            {
                std::shared_lock lock(dataset.Mutex);
                // Looks only at the registry, so it can turn true while the browser's socket is
                // still open.
                if (!dataset.Connections.contains(clientID)) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Takes the allowed hosts as a parameter so that a test can call stopServer and start again
    // under another rule. The assertion inside leaves only this function, with server_ still null.
    void start(const std::string& allowHosts) {
        config::ResetForTest();
        logger::ResetForTest();
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("brindle-signalling-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // The webhook admits every user but "intruder" and keeps what it is told.
        webhook_.SetHandler([](const testhttp::RecordedRequest& r) {
            // A connection.destroyed body has no user_id; the empty default lets it fall through
            // to the admitting reply.
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (body.value("user_id", "") == "intruder") {
                return testhttp::Reply::JSON(200, R"({"allowed":false,"reason":"NOT_A_MEMBER"})");
            }
            // The seat given here must come back in the connection.destroyed body once the browser
            // leaves.
            return testhttp::Reply::JSON(200, R"({"allowed":true,"event_metadata":{"seat":"s-1"}})");
        });
        // The configuration path matters for its directory: that is where iceservers.conf is
        // looked for.
        auto [server, err] = TestServer::Start(
            {.config = {{"nodeAllowHosts", allowHosts},
                        {"nodeWebhookURL", webhook_.URL("/cgi-bin/tvxa/zvmtgrwebhook.cgi")},
                        {"__configPath", (dir_ / "redudev.conf").string()}}});
        ASSERT_FALSE(err) << err.Text();
        server_ = std::move(server);
    }

    // The reference stays valid when further browsers are added, because the vector moves only the
    // pointers, not the clients.
    WsClient& browser() {
        auto [ws, err] = WsClient::Connect(server_->Port(), {.path = "/signaling", .protocols = {"echo-protocol"}});
        EXPECT_FALSE(err) << err.Text();
        browsers_.push_back(std::move(ws));
        return *browsers_.back();
    }

    // The data is returned even when the kind is wrong, so the caller's comparison also shows what
    // came instead.
    static std::string next(WsClient& ws) {
        Received r = ws.Receive(wait);
        EXPECT_EQ(r.kind, Received::Kind::Text) << r.data;
        return r.data;
    }
    // Only a timeout counts as silence; a message or a closed connection makes this false. A
    // passing check costs the full 300 ms.
    static bool silent(WsClient& ws) { return ws.Receive(300ms).kind == Received::Kind::Timeout; }

    // Connects and returns the client id announced to the newcomer itself.
    std::string join(WsClient& ws, const std::string& connectID, const std::string& userID, const std::string& role,
                     const std::string& quality = R"({"Resolution":"","FrameRate":""})") {
        // The metadata is JSON text inside a JSON string, hence the escaped quotes. Members who
        // joined earlier get a notice of this join as well, which the caller has to read from
        // their sockets.
        ws.SendText(R"({"action":"connect","connect_id":")" + connectID + R"(","user_id":")" + userID +
                    R"(","role":")" + role + R"(","metadata":"{\"session\":\"sid 9\",\"token\":\"tok\"}"})");
        std::string reply, notice;
        // The reply and the newcomer's own notice may arrive in either order, so they are told
        // apart by how they begin.
        for (int i = 0; i < 2; ++i) {
            std::string m = next(ws);
            (m.rfind(R"({"type":"receive_push")", 0) == 0 ? notice : reply) = m;
        }
        EXPECT_EQ(reply, R"({"data":)" + quality + R"(,"result":"ok","type":"connect"})");
        // The server chooses the client id, so it is read from the notice first and then put into
        // the expected text to check the whole message.
        auto parsed = nlohmann::json::parse(notice, nullptr, false);
        std::string id = parsed["data"].value("client_id", "");
        EXPECT_EQ(notice, R"({"type":"receive_push","data":{"SID_USER":")" + userID + R"(","client_id":")" + id +
                              R"(","cmd":"update_member_connection","type":"connect"}})");
        return id;
    }

    Result<integratedServer::testing::HttpReply> api(const std::string& target, const std::string& body) {
        // The body travels as a form value, so characters such as "%" and "+" have to be escaped
        // to survive.
        std::string sent = wire::QueryEscape(body);
        return HttpExchange(server_->Port(), "POST", "/api",
                            {{"x-zuziv-target", target}, {"Content-Type", "application/x-www-form-urlencoded"}},
                            sent);
    }

    // Declared before the server and so destroyed after it: closing browsers still cause
    // connection.destroyed posts.
    testhttp::TestServer webhook_;
    std::unique_ptr<TestServer> server_;
    std::vector<std::unique_ptr<WsClient>> browsers_;
    std::filesystem::path dir_;
};

// Follows one meeting from joining to leaving. The steps build on each other: the started pair
// decides who is told to stop, and the requested quality shows up in the last join.
TEST_F(Signalling, BrowsersNegotiateThroughTheServer) {
    WsClient& chair = browser();
    WsClient& guest = browser();
    ASSERT_EQ(chair.ResponseHeader("Sec-WebSocket-Protocol"), "echo-protocol");
    std::string idA = join(chair, "room 7", "alice", "chair");
    // The guest has to join second, since the later participant is the one that gets the earlier
    // one to offer to.
    std::string idB = join(guest, "room 7", "bob", "normal");
    EXPECT_EQ(next(chair), R"({"type":"receive_push","data":{"SID_USER":"bob","client_id":")" + idB +
                               R"(","cmd":"update_member_connection","type":"connect"}})");

    auto requests = webhook_.WaitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Path(), "/cgi-bin/tvxa/zvmtgrwebhook.cgi");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    // Spaces reach the webhook as "+" in this body: "room 7" becomes "room+7" and "sid 9" becomes
    // "sid+9". The multistream member is there although the browser sent none.
    EXPECT_EQ(requests[0].body, R"({"client_id":")" + idA +
                                    R"(","connect_id":"room+7","metadata":"{\"session\":\"sid+9\",\"token\":\"tok\"}",)"
                                    R"("multistream":false,"role":"chair","user_id":"alice"})");

    guest.SendText(R"({"action":"get_offerable_clients","taskID":"k1"})");
    // The map is ordered by client id and the ids differ from run to run, so the expected text is
    // built for whichever id sorts first.
    EXPECT_EQ(next(guest), R"({"iceServers":)" + ice + R"(,"offerTo":[")" + idA +
                               R"("],"result":"ok","taskID":"k1","type":"get_offerable_clients","userIDMap":{)" +
                               (idA < idB ? R"(")" + idA + R"(":"alice",")" + idB + R"(":"bob")"
                                          : R"(")" + idB + R"(":"bob",")" + idA + R"(":"alice")") +
                               "}}");

    // The sender names the peer in client_id, and the peer receives the sender's id in the same
    // member. The data comes out with sorted members, "sdp" before "type".
    guest.SendText(R"({"action":"offer","client_id":")" + idA + R"(","data":{"type":"offer","sdp":"v=0\r\n"}})");
    EXPECT_EQ(next(guest), R"({"result":"ok","type":"sent_offer"})");
    EXPECT_EQ(next(chair), R"({"client_id":")" + idB + R"(","data":{"sdp":"v=0\r\n","type":"offer"},"iceServers":)" +
                               ice + R"(,"type":"offer","user_id":"bob"})");
    chair.SendText(R"({"action":"answer","client_id":")" + idB + R"(","data":{"type":"answer","sdp":"v=0"}})");
    EXPECT_EQ(next(chair), R"({"result":"ok","type":"sent_answer"})");
    // Unlike the offer, the relayed answer carries neither iceServers nor user_id.
    EXPECT_EQ(next(guest), R"({"client_id":")" + idA + R"(","data":{"sdp":"v=0","type":"answer"},"type":"answer"})");
    guest.SendText(R"({"action":"exchange_candidate","client_id":")" + idA + R"(","data":{"candidate":"c1"}})");
    EXPECT_EQ(next(guest), R"({"result":"ok","type":"sent_exchange_candidate"})");
    EXPECT_EQ(next(chair), R"({"client_id":")" + idB + R"(","data":{"candidate":"c1"},"type":"exchange_candidate"})");

    // Marks this pair as started, which the stop_webrtc check further down depends on.
    guest.SendText(R"({"action":"webrtc_started","client_id":")" + idA + R"("})");
    EXPECT_EQ(next(guest), R"({"client_id":")" + idA + R"(","result":"ok","type":"webrtc_started"})");
    chair.SendText(R"({"action":"request_video_quality","param":{"data":{"resolution":"720p","frameRate":"24"}}})");
    std::string pushed = R"({"type":"receive_push","data":{"frameRate":"24","resolution":"720p"}})";
    // The chair gets both its reply and the push, in no fixed order. Sorting puts the reply first,
    // because "result" sorts before "type".
    std::vector<std::string> got = {next(chair), next(chair)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{R"({"result":"ok","type":"push"})", pushed}));
    EXPECT_EQ(next(guest), pushed);

    guest.SendText(R"({"action":"await_request","param":{"data":{"_awaitID":"w","_user_id":"alice"}}})");
    EXPECT_EQ(next(guest), R"({"result":"ok","type":"push"})");
    // The request goes to the user named in _user_id, with the asking client's id and user id
    // added so that the answer can be addressed.
    EXPECT_EQ(next(chair), R"({"type":"receive_push","data":{"_awaitID":"w","_reqClientId":")" + idB +
                               R"(","_reqUserId":"bob","_user_id":"alice"}})");
    chair.SendText(R"({"action":"await_response","param":{"data":{"_target_client_id":")" + idB +
                   R"(","cmd":"ask"}}})");
    EXPECT_EQ(next(chair), R"({"result":"ok","type":"push"})");
    // The answer goes to _target_client_id only, and its command "ask" arrives as "ask_response".
    EXPECT_EQ(next(guest), R"({"type":"receive_push","data":{"_target_client_id":")" + idB +
                               R"(","cmd":"ask_response"}})");

    // A late joiner gets the requested quality; the chair leaving stops the guest.
    WsClient& late = browser();
    join(late, "room 7", "carol", "normal", R"({"Resolution":"720p","FrameRate":"24"})");
    // Takes the newcomer's join notice off both sockets, or the guest's next read would return it
    // instead of stop_webrtc.
    next(chair), next(guest);
    chair.Close(1000, wait);
    EXPECT_EQ(next(guest), R"({"client_id":")" + idA + R"(","reconnect":false,"type":"stop_webrtc"})");
    // The late joiner never reported a started pair with the chair, so it hears nothing.
    EXPECT_TRUE(silent(late));
    // Three admissions and one departure make four posts.
    requests = webhook_.WaitForRequests(4);
    ASSERT_EQ(requests.size(), 4u);
    // Here the meeting id keeps its space, unlike in the admission body.
    EXPECT_EQ(requests[3].body, R"({"client_id":")" + idA +
                                    R"(","connect_id":"room 7","event_metadata":{"seat":"s-1"},"type":"connection.destroyed"})");
}

// All steps share one connection, which shows that the first three errors leave it open.
TEST_F(Signalling, RefusalsAndBadInput) {
    WsClient& ws = browser();
    ws.SendText("not json");
    // Without a parsed message there is no action to echo, so the reply has no type.
    EXPECT_EQ(next(ws), R"({"reason":"DATA_INVALID","result":"ng"})");
    // Action names are case-sensitive; "Connect" is not "connect".
    ws.SendText(R"({"action":"Connect"})");
    EXPECT_EQ(next(ws), R"({"reason":"UNKNOWN_ACTION","result":"ng","type":"Connect"})");
    ws.SendText(R"({"action":"offer","client_id":"x"})");
    EXPECT_EQ(next(ws), R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})");
    ws.SendText(R"({"action":"connect","connect_id":"r","user_id":"intruder","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
    EXPECT_EQ(next(ws), R"({"reason":"NOT_A_MEMBER","result":"ng","type":"connect"})");
    // A refused identification ends the connection after its reply.
    EXPECT_EQ(ws.Receive(wait).kind, Received::Kind::Closed);
}

TEST_F(Signalling, SilentBrowserTimesOut) {
    WsClient& ws = browser();
    // Waits longer than the usual bound to leave room for the server's own time limit.
    Received r = ws.Receive(7s);
    EXPECT_EQ(r.kind, Received::Kind::Text);
    // This message is plain text, not JSON like the other replies.
    EXPECT_EQ(r.data, "AUTH_TIMEOUT");
    EXPECT_EQ(ws.Receive(wait).kind, Received::Kind::Closed);
    auto requests = webhook_.WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    // A connection that never identified itself is still reported as destroyed, with empty ids and
    // empty metadata, since no admission supplied any.
    EXPECT_EQ(requests[0].body, R"({"client_id":"","connect_id":"","event_metadata":{},"type":"connection.destroyed"})");
}

TEST_F(Signalling, ApiPushesAndRemoves) {
    WsClient& a = browser();
    WsClient& b = browser();
    std::string idA = join(a, "m1", "ua", "chair");
    std::string idB = join(b, "m1", "ub", "normal");
    // Takes the second member's join notice off the first socket before the pushes are compared.
    next(a);

    // Percent, plus and spaces all change under form escaping, so this text arrives intact only if
    // both ends agree.
    auto [reply, err] = api("PushMeeting", R"({"connect_id":"m1","data":{"text":"50% off + more"}})");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"result":"ok"})");
    std::string push = R"({"type":"receive_push","data":{"text":"50% off + more"}})";
    EXPECT_EQ(next(a), push);
    EXPECT_EQ(next(b), push);

    auto [chairOnly, cerr] = api("PushChair", R"({"connect_id":"m1","data":{"n":1}})");
    EXPECT_EQ(chairOnly.status, 200);
    EXPECT_EQ(next(a), R"({"type":"receive_push","data":{"n":1}})");
    EXPECT_TRUE(silent(b));

    // Sent without the helper, which would escape the "%" and turn this broken escape into a valid
    // body.
    auto [bad, berr] = HttpExchange(server_->Port(), "POST", "/api", {{"x-zuziv-target", "PushMeeting"}}, "%zz");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"Message":"Could not parse body"})");
    auto [unknown, uerr] = api("DisconnectClient", "{}");
    EXPECT_EQ(unknown.status, 400);
    // An unknown target is answered in plain text, whereas an unreadable body gets a JSON message.
    EXPECT_EQ(unknown.body, "400 BadRequest");

    auto [removed, rerr] = api("Disconnect", R"({"client_id":")" + idB + R"(","connect_id":"m1"})");
    EXPECT_EQ(removed.status, 200);
    // The removal runs beside the answer: wait until the registry no longer has it.
    EXPECT_TRUE(forgotten(idB));
    // The message is well formed; it is refused because the peer is no longer registered.
    a.SendText(R"({"action":"offer","client_id":")" + idB + R"(","data":{}})");
    EXPECT_EQ(next(a), R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})");
    api("PushClient", R"({"client_id":")" + idB + R"(","connect_id":"m1","data":{}})");
    EXPECT_TRUE(silent(b));
    // The removed browser's socket is still open and still answered: the removal took its
    // registration, not its connection.
    b.SendText(R"({"action":"get_offerable_clients","taskID":"t"})");
    EXPECT_EQ(next(b).substr(0, 15), R"({"iceServers":[)");
}

TEST_F(Signalling, ApiRefusesOtherAddresses) {
    stopServer();
    // Restarts with an allowed address from the range reserved for documentation, which a loopback
    // caller never has.
    start("192.0.2.1");
    // Target and body are valid, so the refusal can only come from the caller's address.
    auto [reply, err] = api("PushMeeting", R"({"connect_id":"m1","data":{}})");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.status, 403);
}

}  // namespace
}  // namespace brindle::webmeeting
