// The module behind the real listener: WebSocket clients on loopback, the suite's
// web application played by a recording HTTP server, exact bytes checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/internal/smartviewer/http.hpp"

namespace brindle::smartviewer {
namespace {

using namespace std::chrono_literals;
using integratedServer::testing::Received;
using integratedServer::testing::WsClient;
using ::testing::ElementsAre;

// Returns the raw value, without undoing any escaping, and an empty string when the name is
// absent. Names are compared from the start of each parameter, so "id" does not match inside
// "data_id=D1".
std::string queryParam(const std::string& query, const std::string& name) {
    size_t pos = 0;
    // A position equal to the length is still valid for compare; after the last parameter it is
    // one beyond and the loop ends.
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        // Example: in "cmd=x&id=M1" the parameter "id" starts at 6 and ends at 11, so two
        // characters from 9 are returned: "M1".
        if (query.compare(pos, name.size() + 1, name + "=") == 0) return query.substr(pos + name.size() + 1, end - pos - name.size() - 1);
        pos = end + 1;
    }
    return {};
}

// The suite's document-sharing program: sessions "sid-<user>" belong to <user>,
// "alice" presents meeting M1, and the participants list names bob and erin.
testhttp::Reply suite(const testhttp::RecordedRequest& r) {
    std::string cmd = queryParam(r.Query(), "cmd");
    std::string cookie = r.Header("Cookie").value_or("");
    if (cmd == "svwrlogindetail") {
        // Searching backwards from position 0 is a test for the prefix. Any other session is
        // refused, which the authentication test uses.
        if (cookie.rfind("qzvSid=sid-", 0) != 0) return testhttp::Reply::JSON(200, R"({"status":"ng"})");
        // "qzvSid=sid-" is 11 characters long; what follows is the user, so "sid-bob" logs in as
        // bob.
        std::string user = cookie.substr(11);
        return testhttp::Reply::JSON(200, R"({"status":"ok","id":")" + user + R"(","user_type":"user"})");
    }
    if (cmd == "svwrmeetingdetail") {
        // The same answer for everybody: alice becomes the presenter, all others attendees, and
        // "wait" means that the meeting is not yet running.
        return testhttp::Reply::JSON(200, R"({"status":"ok","data_id":"D1","presenter_id":"alice","current_status":"wait"})");
    }
    if (cmd == "svwrmeetingparticipantslist") {
        // bob and erin are the users told of a start, whether or not they have joined.
        return testhttp::Reply::JSON(200, R"({"status":"ok","list":{"item":[{"id":"bob"},{"id":"erin"}]}})");
    }
    return testhttp::Reply::Text(404, "unknown");
}

// Gives each test its own web application and server on loopback. The helpers build on each other:
// join uses login, which uses open, and each returns a connection the test owns. Messages are read
// strictly in order, so a test has to read every one it causes before it can check the next.
class VodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Started first because the server's configuration needs its URL.
        backEnd_ = std::make_unique<testhttp::TestServer>(suite);
        auto [server, err] = integratedServer::testing::TestServer::Start(
            {.config = {{"vodeCGIURL", backEnd_->URL("/cgi-bin/tvxa/tvxarsvwr.cgi")}}});
        ASSERT_FALSE(err) << err.Text();
        server_ = std::move(server);
    }
    void TearDown() override {
        // SetUp stops before storing the server when the start fails, and TearDown still runs
        // then.
        if (!server_) return;
        // The clients closed at the end of the test; let the server forget them
        // before it goes away (bounded).
        Dataset& dataset = server_->Server().smartviewerDataset;
        // At most 100 rounds of 20 ms, about two seconds, so a connection that is never removed
        // cannot hang the run.
        for (int i = 0; i < 100; ++i) {
            {
                // Held only for the look at the maps and released before the sleep; the
                // disconnects need the write lock to empty them.
                std::shared_lock lock(dataset.Mutex);
                if (dataset.Connections.empty() && dataset.Meetings.empty()) break;
            }
            std::this_thread::sleep_for(20ms);
        }
        server_->Stop();
    }

    std::unique_ptr<WsClient> open() {
        auto [ws, err] = WsClient::Connect(server_->Port());
        EXPECT_FALSE(err) << err.Text();
        return std::move(ws);
    }
    // Sends one envelope.
    static void send(WsClient& ws, const std::string& type, const std::string& payload) {
        // The payload is pasted in as JSON, so callers pass objects, not bare text.
        ASSERT_FALSE(ws.SendText(R"({"type":")" + type + R"(","payload":)" + payload + "}"));
    }
    static std::string next(WsClient& ws) {
        // Five seconds is only an upper bound; the call returns as soon as a message is there.
        Received r = ws.Receive(5s);
        EXPECT_EQ(r.kind, Received::Kind::Text) << r.data;
        return r.data;
    }
    // Nothing more arrives within a short while.
    static void quiet(WsClient& ws) {
        // The full 300 ms pass on success, so this is best used once, at the end of a sequence.
        Received r = ws.Receive(300ms);
        EXPECT_EQ(r.kind, Received::Kind::Timeout) << r.data;
    }
    std::unique_ptr<WsClient> login(const std::string& user) {
        auto ws = open();
        // Derives the session and token from the user name: the session decides who logs in, and
        // the token turns up later as a parameter name in the recorded queries.
        send(*ws, "SEND_AUTH_INFO", R"({"sessionId":"sid-)" + user + R"(","token":"tok-)" + user + R"("})");
        EXPECT_EQ(next(*ws), R"({"type":"RECEIVE_AUTH_INFO"})");
        return ws;
    }
    std::unique_ptr<WsClient> join(const std::string& user) {
        auto ws = login(user);
        // The reply is left unread, because its content depends on the state of the meeting and
        // the test checks it.
        send(*ws, "DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"vw","id":"M1"})");
        return ws;
    }

    // Declared before the server, so it is destroyed after it and outlives the requests the server
    // may still make.
    std::unique_ptr<testhttp::TestServer> backEnd_;
    std::unique_ptr<integratedServer::testing::TestServer> server_;
};

// Follows one meeting from the first join to a late joiner's departure, with the presenter role
// passing from alice to bob in between. Later expectations depend on earlier steps, since the
// stored view is built up along the way.
TEST_F(VodeTest, AMeetingRunsEndToEnd) {
    auto alice = join("alice");
    // No payload, because nothing has been shared in the new meeting yet.
    EXPECT_EQ(next(*alice), R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})");
    auto bob = join("bob");
    EXPECT_EQ(next(*bob), R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})");
    // Only the presenter hears of arrivals; bob's own reply carries nothing about himself.
    EXPECT_EQ(next(*alice),
              R"({"type":"DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER","payload":{"id":"bob","state":"enter"}})");
    auto erin = login("erin");  // invited when the meeting starts, not yet in it

    // A start goes to the users on the participants list rather than to the members, which is why
    // erin gets it without having joined.
    send(*alice, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"start","subject":"Q4"})");
    const std::string start =
        R"({"type":"DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING","payload":{"operation":"start","subject":"Q4"}})";
    EXPECT_EQ(next(*bob), start);
    EXPECT_EQ(next(*erin), start);

    // "z" and "k" are not part of the message, and the relayed copy must lack them.
    send(*alice, "PresenterPointer/SEND_CHANGE_POINTER_POSITION", R"({"position":{"x":10.5,"y":20,"z":1},"k":2})");
    EXPECT_EQ(next(*bob), R"({"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION","payload":{"position":{"x":10.5,"y":20}}})");
    // The file number 1.7 is relayed as 1, while the scale keeps its fraction; the keys come out
    // sorted.
    send(*alice, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
         R"({"scale":1.5,"fitMode":"page","position":{"x":0,"y":3},"fileNumber":1.7,"pageNumber":4,)"
         R"("sharedResolution":{"width":1280,"height":720}})");
    EXPECT_EQ(next(*bob), R"({"type":"DocumentViewer/Pane/RECEIVE_UPDATE_SHARED_DOCUMENT","payload":{"fileNumber":1,)"
                          R"("fitMode":"page","pageNumber":4,"position":{"x":0,"y":3},"scale":1.5,)"
                          R"("sharedResolution":{"height":720,"width":1280}}})");
    // Sent by an attendee this time, so it must reach the presenter.
    send(*bob, "FreehandMemo/SEND_ADD_FREEHAND_MEMO",
         R"({"owner":{"id":"bob","name":"Bob"},"module":"vw","dataId":"D1","id":"m1","fabricData":"{}"})");
    EXPECT_EQ(next(*alice), R"({"type":"FreehandMemo/RECEIVE_ADD_FREEHAND_MEMO","payload":{"dataId":"D1",)"
                            R"("fabricData":"{}","id":"m1","module":"vw","owner":{"id":"bob","name":"Bob"}}})");

    // The attendee takes over; the former presenter is now relayed to.
    send(*bob, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
    const std::string assigned = R"({"type":"DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER","payload":{"presenterId":"bob"}})";
    // Both the old and the new presenter are told. Reading both here also makes sure that the
    // hand-over is done before bob sends as presenter.
    EXPECT_EQ(next(*alice), assigned);
    EXPECT_EQ(next(*bob), assigned);
    // The colour channel 255.9 is cut to 255, not rounded to 256, while the alpha value keeps 0.5.
    send(*bob, "PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"color":{"r":255.9,"g":0,"b":0,"a":0.5}})");
    EXPECT_EQ(next(*alice), R"({"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_COLOR","payload":{"color":{"a":0.5,"b":0,"g":0,"r":255}}})");

    // A late joiner starts from the stored view state.
    send(*erin, "DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"vw","id":"M1"})");
    // The pointer combines the position sent by alice with the colour sent by bob, so the view
    // outlives the hand-over. The pane comes without the file and page numbers that were relayed
    // live.
    EXPECT_EQ(next(*erin), R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":{)"
                           R"("pane":{"fitMode":"page","position":{"x":0,"y":3},"scale":1.5,"sharedResolution":{"height":720,"width":1280}},)"
                           R"("pointer":{"color":{"a":0.5,"b":0,"g":0,"r":255},"position":{"x":10.5,"y":20}}}})");
    // The arrival is now announced to bob, the current presenter.
    EXPECT_EQ(next(*bob),
              R"({"type":"DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER","payload":{"id":"erin","state":"enter"}})");
    // Closing the socket without a leave message must lead to the same notice as leaving.
    erin->Close(1000, 2s);
    EXPECT_EQ(next(*bob),
              R"({"type":"DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER","payload":{"id":"erin","state":"leave"}})");
    // As an attendee alice must have heard of neither erin's arrival nor her departure.
    quiet(*alice);

    // What the suite was asked, in order of arrival per connection.
    auto requests = backEnd_->Requests();
    // Stops the test here rather than indexing a list that is too short.
    ASSERT_GE(requests.size(), 6u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Path(), "/cgi-bin/tvxa/tvxarsvwr.cgi");
    // The token is a parameter name with the value 1 and sorts after "cmd"; the session travels
    // only in the cookie.
    EXPECT_EQ(requests[0].Query(), "cmd=svwrlogindetail&tok-alice=1");
    EXPECT_EQ(requests[0].Header("Cookie"), "qzvSid=sid-alice");
    EXPECT_EQ(requests[1].Query(), "cmd=svwrmeetingdetail&id=M1&module=vw&tok-alice=1");
    std::vector<std::string> starts;
    for (const auto& r : requests) {
        if (queryParam(r.Query(), "cmd") == "svwrmeetingparticipantslist") starts.push_back(r.Query());
    }
    // One start means one request for the list. The data ID in it comes from the meeting's
    // details, as no client message in the start names it.
    EXPECT_THAT(starts, ElementsAre("cmd=svwrmeetingparticipantslist&data_id=D1&module=vw&tok-alice=1"));
}

TEST_F(VodeTest, AuthenticationFailuresCloseTheConnection) {
    auto refused = open();
    // The session lacks the prefix that the suite accepts, so the login is answered with "ng".
    send(*refused, "SEND_AUTH_INFO", R"({"sessionId":"nobody","token":"t"})");
    EXPECT_EQ(next(*refused), R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_ERROR"}})");
    EXPECT_EQ(refused->Receive(5s).kind, Received::Kind::Closed);

    auto twice = login("alice");
    // The session is a valid one: it is the second attempt on the same connection that is refused.
    send(*twice, "SEND_AUTH_INFO", R"({"sessionId":"sid-alice","token":"t"})");
    EXPECT_EQ(next(*twice), R"({"type":"RECEIVE_ERROR","payload":{"code":"ALREADY_AUTHED"}})");
    EXPECT_EQ(twice->Receive(5s).kind, Received::Kind::Closed);

    // Malformed messages change nothing and keep the connection open; the timer still runs.
    auto silent = open();
    // Neither message gets an answer, so the next text to arrive has to be the timeout.
    ASSERT_FALSE(silent->SendText("{not json"));
    ASSERT_FALSE(silent->SendText(R"({"type":"SEND_AUTH_INFO","payload":[]})"));
    // The wait has to be longer than the five-second timer; the limit used elsewhere would race
    // with it.
    Received timeout = silent->Receive(8s);  // 5 seconds after the connection opened
    EXPECT_EQ(timeout.kind, Received::Kind::Text);
    EXPECT_EQ(timeout.data, R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_TIMEOUT"}})");
    EXPECT_EQ(silent->Receive(2s).kind, Received::Kind::Closed);
}

}  // namespace
}  // namespace brindle::smartviewer
