/*
 * Checks what a client sees of the hub's connections: message order, limits, deadlines, closing,
 * timers and the upgrade's answers. The fixture installs a Recorder's handlers in a test server,
 * and the text a client sends picks what the message handler does. Tests usually read the
 * "welcome" first, which shows that the connect handler has run, then act and compare both the
 * frames received and the Recorder's counts. Those counts change on the server's threads, so tests
 * that end a connection wait for its disconnect before checking.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::WsClient;
using Kind = Received::Kind;

// Hub handlers that answer by the message's text, and count connects and disconnects.
struct Recorder {
    // Atomic because the handlers change them on the server's threads while the test thread reads
    // them.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> disconnectsBeforeConnect{0};
    std::mutex mu;  // guards agent; written by the connect handler
    std::optional<std::string> agent;

    void Install(IntegratedServer& server) {
        server.hub.onConnect = [this](SessionPtr s) -> boost::asio::awaitable<void> {
            connects++;
            {
                std::lock_guard lock(mu);
                agent = s->Header("User-Agent");
            }
            // Header finds a name only if the settings list it in sessionHeaders, so a client's
            // X-Flood has no effect under the default list.
            if (s->Header("X-Flood")) {
                for (int i = 0; i < 300; ++i) s->Write("m" + std::to_string(i));
            } else {
                s->Write("welcome");
            }
            co_return;
        };
        server.hub.onDisconnect = [this](SessionPtr) -> boost::asio::awaitable<void> {
            if (connects == 0) disconnectsBeforeConnect++;
            disconnects++;
            co_return;
        };
        server.hub.onMessage = [](SessionPtr s, std::string m) -> boost::asio::awaitable<void> {
            if (m == "close") {
                s->Write("bye");
                s->Close();
                // Close takes effect for writers at once, although "bye" is still to be sent.
                // EXPECT is used because an ASSERT contains a plain return, which a coroutine may
                // not have.
                EXPECT_EQ(s->Write("after close"), types::WriteResult::Dropped);
            } else if (m == "throw") {
                throw std::runtime_error("handler failed");
            } else if (m == "timer") {
                // The callback keeps its own copy of the session pointer, since the handler has
                // long returned when it runs 30 ms later.
                s->AfterFunc(30ms, [s] { s->Write("fired"); });
            } else if (m == "stopped timer") {
                auto t = s->AfterFunc(30ms, [s] { s->Write("fired"); });
                EXPECT_TRUE(t->Stop());
                // The first Stop cancelled the timer, so the second finds nothing to stop and says
                // so.
                EXPECT_FALSE(t->Stop());
                s->Write("stopped");
            } else {
                s->Write(std::move(m));
            }
            co_return;
        };
    }

    void WaitDisconnects(int n) {
        // Gives up silently after about 4 s (400 sleeps of 10 ms); the caller's check of the count
        // reports the failure.
        for (int i = 0; i < 400 && disconnects < n; ++i) std::this_thread::sleep_for(10ms);
    }
};

class HubTest : public ::testing::Test {
protected:
    void Start(HubSettings hub = testing::ShortHubSettings()) {
        config::ResetForTest();
        auto [s, err] = testing::TestServer::Start({.hub = hub, .prepare = [this](IntegratedServer& srv) {
                                                        rec.Install(srv);
                                                    }});
        ASSERT_FALSE(err) << err.Text();
        server = std::move(s);
    }
    std::unique_ptr<WsClient> Connect(testing::ClientOptions o = {}) {
        auto [c, err] = WsClient::Connect(server->Port(), std::move(o));
        EXPECT_FALSE(err) << err.Text();
        return std::move(c);
    }

    // Declared before server and so destroyed after it: the installed handlers hold a pointer to
    // rec and may run until the server is gone.
    Recorder rec;
    std::unique_ptr<testing::TestServer> server;
};

TEST_F(HubTest, ConnectWritesComeFirstBinaryIsIgnoredTextIsEchoed) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Receive(2s).data, "welcome");
    ASSERT_FALSE(c->SendBinary("binary"));
    ASSERT_FALSE(c->SendText("text"));
    // An echo of the binary message would arrive here first, so receiving "text" shows that it was
    // ignored.
    auto r = c->Receive(2s);
    EXPECT_EQ(r.kind, Kind::Text);
    EXPECT_EQ(r.data, "text");
    c->Close(1000, 2s);
    rec.WaitDisconnects(1);
    EXPECT_EQ(rec.connects, 1);
    EXPECT_EQ(rec.disconnects, 1);
}

TEST_F(HubTest, MessageOfTheLimitPassesOneByteMoreClosesWith1009) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Receive(2s);
    // Exactly the default maxMessageSize; the second send below is 51201 bytes.
    std::string limit(51200, 'a');
    ASSERT_FALSE(c->SendText(limit));
    EXPECT_EQ(c->Receive(2s).data, limit);
    c->SendText(limit + "a");
    auto r = c->Receive(2s);
    EXPECT_EQ(r.kind, Kind::Closed);
    EXPECT_EQ(r.closeCode, 1009) << r.data;
    rec.WaitDisconnects(1);
    EXPECT_EQ(rec.disconnects, 1);
}

TEST_F(HubTest, ClientCloseIsAnsweredWithTheSameStatus) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Receive(2s);
    // Status codes 4000 to 4999 are left to applications, so getting 4321 back shows an echo and
    // not a status the server chose itself.
    auto r = c->Close(4321, 2s);
    EXPECT_EQ(r.kind, Kind::Closed);
    EXPECT_EQ(r.closeCode, 4321);
    rec.WaitDisconnects(1);
    EXPECT_EQ(rec.disconnects, 1);
}

TEST_F(HubTest, ModuleCloseSendsQueuedMessagesThenAnEmptyCloseFrame) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Receive(2s);
    c->SendText("close");
    EXPECT_EQ(c->Receive(2s).data, "bye");
    auto r = c->Receive(2s);
    EXPECT_EQ(r.kind, Kind::Closed);
    EXPECT_EQ(r.closeCode, 0);  // a close frame without a status
    rec.WaitDisconnects(1);
    EXPECT_EQ(rec.disconnects, 1);
}

// The connect handler queues 300 messages at once, more than the 256 that a connection's queue
// holds. Without the added header name the session would not keep X-Flood, and the client would
// get a single "welcome".
TEST_F(HubTest, FullQueueDropsAndCounts) {
    HubSettings settings = testing::ShortHubSettings();
    settings.sessionHeaders.push_back("x-flood");  // names compare without case
    Start(settings);
    auto c = Connect({.headers = {{"X-Flood", "1"}}});
    ASSERT_TRUE(c);
    int received = 0;
    for (;;) {
        // The flood has no end mark, so 300 ms of silence ends the loop.
        auto r = c->Receive(300ms);
        if (r.kind != Kind::Text) break;
        EXPECT_EQ(r.data, "m" + std::to_string(received));
        ++received;
    }
    // The check in the loop makes these m0 to m255: the queue keeps the earliest messages and
    // refuses the last 44.
    EXPECT_EQ(received, 256);
    EXPECT_EQ(server->Server().hub.Drops(), 300u - 256u);
}

TEST_F(HubTest, SessionKeepsOnlyTheHeadersOfTheSettings) {
    Start();  // X-Flood is not among them
    auto c = Connect({.headers = {{"X-Flood", "1"}, {"User-Agent", "agent/1"}}});
    ASSERT_TRUE(c);
    // Getting "welcome" and not "m0" shows that X-Flood was not kept. The handler stores agent
    // before it writes, so the value is in place once this message arrives.
    EXPECT_EQ(c->Receive(2s).data, "welcome");
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.agent, "agent/1");
}

TEST_F(HubTest, SilentClientIsDroppedAtThePongDeadlineEvenWhileSending) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    // Sending without reading: pings go unanswered, messages do not count.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (rec.disconnects == 0 && std::chrono::steady_clock::now() < deadline) {
        // The result is ignored because a send may fail once the server has dropped the
        // connection.
        c->SendText("still here");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(rec.disconnects, 1);
}

TEST_F(HubTest, ReadingClientAnswersPingsAndStays) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Receive(2s);
    // Several pong deadlines pass while the client reads (and so answers pings).
    EXPECT_EQ(c->Receive(1500ms).kind, Kind::Timeout);
    EXPECT_EQ(rec.disconnects, 0);
    // The echo proves that the connection still carries messages both ways, beyond the absence of
    // a counted disconnect.
    c->SendText("alive");
    EXPECT_EQ(c->Receive(2s).data, "alive");
}

TEST_F(HubTest, AfterFuncRunsUnlessStopped) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Receive(2s);
    c->SendText("stopped timer");
    EXPECT_EQ(c->Receive(2s).data, "stopped");
    c->SendText("timer");
    EXPECT_EQ(c->Receive(2s).data, "fired");
    // Had the stopped timer fired too, there would be a second "fired", and this wait would catch
    // it.
    EXPECT_EQ(c->Receive(200ms).kind, Kind::Timeout);
}

TEST_F(HubTest, FailingHandlerEndsTheConnectionWithOneDisconnect) {
    Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Receive(2s);
    c->SendText("throw");
    auto r = c->Receive(2s);
    // Either ending will do: a close frame or a connection that simply breaks off.
    EXPECT_TRUE(r.kind == Kind::Closed || r.kind == Kind::Error);
    rec.WaitDisconnects(1);
    EXPECT_EQ(rec.disconnects, 1);
    // The server goes on serving.
    auto c2 = Connect();
    // A second client shows that the exception ended its own connection and nothing else.
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->Receive(2s).data, "welcome");
}

TEST_F(HubTest, UpgradeResponseNamesTheRouteSubprotocol) {
    Start();
    struct Case {
        std::string path;
        std::vector<std::string> offered;
        std::optional<std::string> answered;
    };
    // The path alone decides the answer: /vode names no subprotocol even when one is offered,
    // while the other two name theirs when the client offers none or, as with "x", a different
    // one.
    for (const Case& tc : std::vector<Case>{
             {"/vode", {}, std::nullopt},
             {"/vode", {"echo-protocol"}, std::nullopt},
             {"/signaling", {"echo-protocol"}, "echo-protocol"},
             {"/signaling", {}, "echo-protocol"},
             {"/gpt-collaboration", {"x"}, "gpt-collaboration-protocol"},
         }) {
        auto [c, err] = WsClient::Connect(server->Port(), {.path = tc.path, .protocols = tc.offered});
        ASSERT_FALSE(err) << tc.path << ": " << err.Text();
        EXPECT_EQ(c->ResponseHeader("Sec-WebSocket-Protocol"), tc.answered) << tc.path;
    }
}

TEST_F(HubTest, NonUpgradeGetIs400AndPostIsAnUnknownRoute) {
    Start();
    for (std::string path : {"/vode", "/signaling", "/gpt-collaboration"}) {
        auto [get, err] = testing::HttpExchange(server->Port(), "GET", path);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(get.status, 400) << path;
        auto [post, perr] = testing::HttpExchange(server->Port(), "POST", path, {}, "x");
        ASSERT_FALSE(perr) << perr.Text();
        EXPECT_EQ(post.status, 404) << path;
        EXPECT_EQ(post.body, "404 NotFound");
    }
    // None of the six requests was upgraded, so the connect handler never ran.
    EXPECT_EQ(rec.connects, 0);
}

}  // namespace
}  // namespace brindle::integratedServer
