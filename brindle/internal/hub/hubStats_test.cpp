/*
 * Starts a test server, connects WebSocket clients to it and compares the hub's snapshots as
 * connections open, talk and end. The first test installs handlers of its own and provokes seven
 * close causes, with a fresh connection for each. The second leaves the server's own modules in
 * place and follows their figures while five clients come and go. The counters change on the
 * server's threads, so the tests poll new snapshots until the expected figures show.
 */
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindle/internal/common/identification.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::WsClient;
using Kind = Received::Kind;

// Waits, bounded, until the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5s) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the bound, for a condition that came true during the final sleep.
    return condition();
}

// Short limits under which each close cause can be provoked in well under a
// second, and no two of them fall due together.
HubSettings causeSettings() {
    HubSettings s = testing::ShortHubSettings();
    // The longest of the three waits: a client that never identifies meets the 400 ms limit first,
    // and a stuck write its 300 ms limit, before a missing pong can count as the cause.
    s.pongWait = 1500ms;
    s.writeWait = 300ms;
    s.identificationWait = 400ms;
    s.maxMessageSize = 1024;
    return s;
}

// Every connection waits for its identification; "identify" ends the wait,
// "flood" queues far more than a socket takes, "close" is the module's close.
void installHandlers(IntegratedServer& server) {
    // Once onConnect is set, HandlersFor returns these three for every connection and leaves the
    // module at kNoModule.
    server.hub.onConnect = [](SessionPtr s) -> boost::asio::awaitable<void> {
        common::AwaitIdentification(s, types::MakeMessage("timeout"));
        co_return;
    };
    server.hub.onDisconnect = [](SessionPtr) -> boost::asio::awaitable<void> { co_return; };
    server.hub.onMessage = [](SessionPtr s, std::string m) -> boost::asio::awaitable<void> {
        if (m == "identify") {
            // The wait ends before the answer is queued, so a client that has read "identified"
            // can no longer be closed by the identification timeout.
            s->Identity().Begin();
            s->Write("identified");
        } else if (m == "flood") {
            auto big = types::MakeMessage(std::string(32 * 1024, 'x'));
            // 256 messages of 32 KiB come to 8 MiB, against the 4096-byte receive buffer that the
            // write deadline case asks for.
            for (int i = 0; i < 256; ++i) s->Write(big);
        } else if (m == "close") {
            s->Close();
        }
        co_return;
    };
}

class HubStatsTest : public ::testing::Test {
protected:
    using Prepare = std::function<void(IntegratedServer&)>;
    void Start(Prepare prepare, HubSettings hub) {
        config::ResetForTest();
        auto [s, err] = testing::TestServer::Start({.hub = hub, .prepare = std::move(prepare)});
        ASSERT_FALSE(err) << err.Text();
        server = std::move(s);
    }
    std::unique_ptr<WsClient> Connect(testing::ClientOptions o = {}) {
        auto [c, err] = WsClient::Connect(server->Port(), std::move(o));
        // Not an ASSERT: a fatal assertion needs a function that returns void. Callers check the
        // pointer instead.
        EXPECT_FALSE(err) << err.Text();
        return std::move(c);
    }
    HubStats Stats() { return server->Server().hub.Stats(); }

    std::unique_ptr<testing::TestServer> server;
};

void identify(WsClient& c) {
    ASSERT_FALSE(c.SendText("identify"));
    ASSERT_EQ(c.Receive(2s).data, "identified");
}

// Each case must raise its own cause by exactly one and leave the other nine as they were.
TEST_F(HubStatsTest, EachWayOfEndingCountsItsOwnCause) {
    Start(installHandlers, causeSettings());
    struct Case {
        CloseCause cause;
        testing::ClientOptions options;
        std::function<void(WsClient&)> provoke;
    };
    const std::vector<Case> cases{
        {CloseCause::PeerClose, {}, [](WsClient& c) {
             identify(c);
             c.Close(1000, 2s);
         }},
        // Unread pings go unanswered.
        {CloseCause::PongDeadline, {}, [](WsClient& c) { identify(c); }},
        // A reader that never reads, under more than its buffers take.
        {CloseCause::WriteDeadline, {.receiveBufferBytes = 4096}, [](WsClient& c) {
             // The answer is not awaited, because this client must not read. Identifying still
             // matters: otherwise the identification timeout could close the connection first.
             ASSERT_FALSE(c.SendText("identify"));
             ASSERT_FALSE(c.SendText("flood"));
         }},
        {CloseCause::MessageTooBig, {}, [](WsClient& c) {
             identify(c);
             // One byte over the maxMessageSize of 1024 that causeSettings sets.
             ASSERT_FALSE(c.SendText(std::string(1025, 'a')));
             EXPECT_EQ(c.Receive(2s).closeCode, 1009);
         }},
        // Text that is not UTF-8.
        {CloseCause::ProtocolError, {}, [](WsClient& c) {
             identify(c);
             // The byte 0xff occurs nowhere in valid UTF-8.
             ASSERT_FALSE(c.SendText("\xff\xfe"));
             EXPECT_EQ(c.Receive(2s).kind, Kind::Closed);
         }},
        {CloseCause::IdentificationTimeout, {}, [](WsClient& c) {
             EXPECT_EQ(c.Receive(2s).data, "timeout");
             EXPECT_EQ(c.Receive(2s).kind, Kind::Closed);
         }},
        // The module's own close.
        {CloseCause::Other, {}, [](WsClient& c) {
             identify(c);
             ASSERT_FALSE(c.SendText("close"));
             EXPECT_EQ(c.Receive(2s).kind, Kind::Closed);
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(CloseCauseName(tc.cause)));
        const HubStats before = Stats();
        auto c = Connect(tc.options);
        ASSERT_TRUE(c);
        tc.provoke(*c);
        const auto at = static_cast<size_t>(tc.cause);
        ASSERT_TRUE(eventually([&] { return Stats().closes[at] > before.closes[at]; }));
        // Counting the cause and leaving the live set are separate steps in the hub, so both are
        // awaited. The next case then starts with no connection open.
        ASSERT_TRUE(eventually([&] { return Stats().connections == 0; }));
        const HubStats after = Stats();
        for (size_t i = 0; i < kCloseCauses; ++i) {
            EXPECT_EQ(after.closes[i] - before.closes[i], i == at ? 1u : 0u)
                << CloseCauseName(static_cast<CloseCause>(i));
        }
        // Test handlers belong to no module.
        EXPECT_EQ(after.live, before.live);
        // The cases did send text, but kNoModule (0xff) is not below kMaxModules (8), so counted
        // returns null and CountIn adds nothing.
        EXPECT_EQ(after.messagesIn, before.messagesIn);
    }
}

TEST_F(HubStatsTest, LiveConnectionsAreCountedByTheModuleChosenAtUpgrade) {
    HubSettings settings;  // pings and deadlines out of reach: only the clients end their connections
    // These clients never identify, so the default wait of 5 s could end them in the middle of a
    // slow run.
    settings.identificationWait = 60s;
    Start(nullptr, settings);
    // The hub counts the modules in the order of the server's list.
    std::vector<std::string_view> names;
    for (const auto& m : server->Server().Modules()) names.push_back(m.name);
    ASSERT_EQ(names, (std::vector<std::string_view>{"smartviewer", "webmeeting", "gptcollaboration"}));
    const size_t vode = 0, signaling = 1, gpt = 2;
    auto a = Connect({.path = "/vode"});
    auto b = Connect({.path = "/vode"});
    auto c = Connect({.path = "/signaling", .protocols = {"echo-protocol"}});
    auto d = Connect({.path = "/gpt-collaboration", .protocols = {"gpt-collaboration-protocol"}});
    // The module follows the offered subprotocol, not the path.
    auto e = Connect({.path = "/vode", .protocols = {"echo-protocol"}});
    ASSERT_TRUE(a && b && c && d && e);
    // a and b count for module 0, c and e for module 1, d for module 2; the other five entries are
    // zero.
    const std::array<int64_t, kMaxModules> open{2, 2, 1};
    ASSERT_TRUE(eventually([&] { return Stats().live == open; })) << Stats().live[vode];
    EXPECT_EQ(Stats().connections, 5u);

    // A text message counts for its module as it is handed over.
    ASSERT_FALSE(c->SendText("{}"));
    ASSERT_TRUE(eventually([&] { return Stats().messagesIn[signaling] == 1; }));

    // One client of each module closes, which takes {2, 2, 1} to {1, 1, 0}.
    for (auto* client : {a.get(), c.get(), d.get()}) client->Close(1000, 2s);
    const std::array<int64_t, kMaxModules> left{1, 1, 0};
    ASSERT_TRUE(eventually([&] { return Stats().live == left; })) << Stats().live[gpt];
    b->Close(1000, 2s);
    e->Close(1000, 2s);
    const std::array<int64_t, kMaxModules> none{0, 0, 0};
    ASSERT_TRUE(eventually([&] { return Stats().live == none; }));
    EXPECT_EQ(Stats().connections, 0u);
    // The server is new in this test, so the total is exactly the five client closes.
    EXPECT_EQ(Stats().closes[static_cast<size_t>(CloseCause::PeerClose)], 5u);
}

}  // namespace
}  // namespace brindle::integratedServer
