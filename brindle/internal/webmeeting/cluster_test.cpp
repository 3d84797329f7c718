// Three brindle processes share web meetings through a real redis-server:
// joins are announced and offers, answers and candidates reach members on
// other nodes; /api on any node reaches the meeting, a role or one client and
// removes connections everywhere; a killed node's running peers are told; and
// Redis going away and coming back stops nothing local and loses no member.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "brindle/internal/cluster/testing/brindleNode.hpp"
#include "brindle/internal/cluster/testing/redisServer.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace brindle::webmeeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cluster::testing::BrindleNode;
using cluster::testing::RedisServer;
using cluster::testing::WaitUntil;
using integratedServer::testing::HttpExchange;
using integratedServer::testing::Received;
using integratedServer::testing::WsClient;
using Json = nlohmann::json;

struct Member {
    std::unique_ptr<WsClient> ws;
    std::string id;  // its client id
};

class SignallingCluster : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("brindle-wm-cluster-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        std::map<std::string, std::string> settings{{"nodeWebhookURL", webhook_.URL("/cgi-bin/tvxa/zvmtgrwebhook.cgi")},
                                                    {"nodeAllowHosts", "localhost"},
                                                    {"shutdownGraceSeconds", "5"}};
        for (const char* id : {"n1", "n2", "n3"}) {
            nodes_.push_back(std::make_unique<BrindleNode>(root_, id, redis_.Url(), settings));
        }
    }
    void TearDown() override {
        nodes_.clear();
        if (std::getenv("BRINDLE_KEEP_CLUSTER_DIR") == nullptr) fs::remove_all(root_);
    }

    static Json next(Member& m, std::chrono::milliseconds wait = 5s) {
        Received r = m.ws->Receive(wait);
        EXPECT_EQ(r.kind, Received::Kind::Text) << r.data;
        Json j = Json::parse(r.data, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.data;
        return j;
    }
    static void quiet(Member& m) {
        Received r = m.ws->Receive(400ms);
        EXPECT_EQ(r.kind, Received::Kind::Timeout) << r.data;
    }
    // Reads whatever is still on its way.
    static void drain(Member& m) {
        while (m.ws->Receive(400ms).kind == Received::Kind::Text) {
        }
    }
    static void send(Member& m, const Json& message) { ASSERT_FALSE(m.ws->SendText(message.dump())); }

    // A browser on one node enters meeting W; the reply and its own
    // announcement come in either order.
    Member join(size_t node, const std::string& user, const std::string& role) {
        Member m;
        auto [ws, err] = WsClient::Connect(nodes_[node]->Port(), {.path = "/signaling", .protocols = {"echo-protocol"}});
        EXPECT_FALSE(err) << err.Text();
        if (!ws) return m;
        m.ws = std::move(ws);
        send(m, {{"action", "connect"},
                 {"connect_id", "W"},
                 {"user_id", user},
                 {"role", role},
                 {"metadata", R"({"session":"s","token":"t"})"}});
        for (int i = 0; i < 2; ++i) {
            Json j = next(m);
            if (j.value("type", "") == "receive_push") {
                m.id = j["data"].value("client_id", "");
                EXPECT_EQ(j["data"]["SID_USER"], user);
            } else {
                EXPECT_EQ(j.value("result", ""), "ok") << j.dump();
            }
        }
        EXPECT_EQ(m.id.size(), 20u);
        return m;
    }
    // The announcement of a newcomer as every member receives it.
    static Json joined(const Member& newcomer, const std::string& user) {
        return {{"type", "receive_push"},
                {"data",
                 {{"SID_USER", user}, {"client_id", newcomer.id}, {"cmd", "update_member_connection"}, {"type", "connect"}}}};
    }
    int api(size_t node, const std::string& target, const Json& body) {
        auto [reply, err] = HttpExchange(nodes_[node]->Port(), "POST", "/api", {{"x-zuziv-target", target}}, body.dump());
        EXPECT_FALSE(err) << err.Text();
        return reply.status;
    }
    static Json push(const Json& data) { return {{"type", "receive_push"}, {"data", data}}; }
    size_t storedMembers() const { return std::stoul("0" + redis_.Cli({"HLEN", "brindle:wm:members:W"})); }

    RedisServer redis_;
    // True once the webhook was told that the client's connection ended.
    bool destroyed(const std::string& clientID, const std::string& user) const {
        return destroyedCount(clientID, user) > 0;
    }
    size_t destroyedCount(const std::string& clientID, const std::string& user) const {
        size_t n = 0;
        for (const auto& r : webhook_.Requests()) {
            Json body = Json::parse(r.body, nullptr, false);
            if (body.is_object() && body.value("type", "") == "connection.destroyed" &&
                body.value("client_id", "") == clientID) {
                EXPECT_EQ(body["event_metadata"], (Json{{"seat", user}}));
                EXPECT_EQ(body["connect_id"], "W");
                ++n;
            }
        }
        return n;
    }
    // The client ids a newcomer on the node would offer to.
    std::set<std::string> offerableFrom(size_t node, const std::string& user) {
        Member m = join(node, user, "normal");
        if (!m.ws) return {};
        send(m, {{"action", "get_offerable_clients"}, {"taskID", "t"}});
        Json j;
        do {
            j = next(m);
        } while (j.is_object() && j.value("type", "") == "receive_push");
        std::set<std::string> ids;
        if (j.contains("offerTo")) ids.insert(j["offerTo"].begin(), j["offerTo"].end());
        return ids;
    }
    // The process of a node, found by its configuration file (stopped and
    // continued by its id).
    pid_t pidOf(size_t node) const {
        const std::string conf = (root_ / nodes_[node]->Id() / "redudev.conf").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find(conf) != std::string::npos) return std::stoi(entry.path().filename().string());
        }
        return -1;
    }

    // The suite's webhook admits everybody, with the user as event metadata; it
    // answers connection.destroyed after destroyedDelay_.
    std::atomic<std::chrono::milliseconds> destroyedDelay_{0ms};
    testhttp::TestServer webhook_{[this](const testhttp::RecordedRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::string user = body.is_object() ? body.value("user_id", "") : "";
        auto reply = testhttp::Reply::JSON(200, Json{{"allowed", true}, {"event_metadata", {{"seat", user}}}}.dump());
        if (body.is_object() && body.value("type", "") == "connection.destroyed") reply.delay = destroyedDelay_.load();
        return reply;
    }};
    fs::path root_;
    std::vector<std::unique_ptr<BrindleNode>> nodes_;
};

// Members on three nodes: each join is announced everywhere, the later joiner
// offers to the earlier ones wherever they are, negotiation crosses nodes in
// the order sent, a running peer hears of a departure on another node, and a
// second connection of a user closes the first one on another node.
TEST_F(SignallingCluster, MembershipAndNegotiationCrossNodes) {
    Member a = join(0, "alice", "chair");
    Member b = join(1, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));
    Member c = join(2, "carol", "normal");
    EXPECT_EQ(next(a), joined(c, "carol"));
    EXPECT_EQ(next(b), joined(c, "carol"));

    send(c, {{"action", "get_offerable_clients"}, {"taskID", "t1"}});
    Json offerable = next(c);
    std::set<std::string> offerTo(offerable["offerTo"].begin(), offerable["offerTo"].end());
    EXPECT_EQ(offerTo, (std::set<std::string>{a.id, b.id})) << offerable.dump();
    EXPECT_EQ(offerable["userIDMap"], (Json{{a.id, "alice"}, {b.id, "bob"}, {c.id, "carol"}}));
    send(a, {{"action", "get_offerable_clients"}, {"taskID", "t2"}});
    EXPECT_EQ(next(a)["offerTo"], Json::array());  // the first joiner offers to nobody

    send(c, {{"action", "offer"}, {"client_id", a.id}, {"data", {{"sdp", "o"}}}});
    EXPECT_EQ(next(c), (Json{{"result", "ok"}, {"type", "sent_offer"}}));
    Json offer = next(a);
    EXPECT_EQ(offer["type"], "offer");
    EXPECT_EQ(offer["client_id"], c.id);
    EXPECT_EQ(offer["user_id"], "carol");
    EXPECT_EQ(offer["data"], (Json{{"sdp", "o"}}));
    EXPECT_TRUE(offer["iceServers"].is_array());
    send(a, {{"action", "answer"}, {"client_id", c.id}, {"data", {{"sdp", "a"}}}});
    EXPECT_EQ(next(a)["type"], "sent_answer");
    EXPECT_EQ(next(c), (Json{{"client_id", a.id}, {"data", {{"sdp", "a"}}}, {"type", "answer"}}));
    for (int i = 0; i < 40; ++i) {
        send(b, {{"action", "exchange_candidate"}, {"client_id", a.id}, {"data", {{"n", i}}}});
    }
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(next(b)["type"], "sent_exchange_candidate");
        ASSERT_EQ(next(a), (Json{{"client_id", b.id}, {"data", {{"n", i}}}, {"type", "exchange_candidate"}}));
    }
    send(c, {{"action", "offer"}, {"client_id", "00000000000000000000"}, {"data", Json::object()}});
    EXPECT_EQ(next(c), (Json{{"reason", "DATA_INVALID"}, {"result", "ng"}, {"type", "offer"}}));

    // carol (the later joiner) reports WebRTC running with alice, then leaves.
    send(c, {{"action", "webrtc_started"}, {"client_id", a.id}});
    EXPECT_EQ(next(c)["result"], "ok");
    c.ws->Close(1000, 2s);
    EXPECT_EQ(next(a), (Json{{"client_id", c.id}, {"reconnect", false}, {"type", "stop_webrtc"}}));
    quiet(b);  // bob had no WebRTC running with carol

    // bob again, on the first node: the older connection on the second one
    // closes (before the announcement could reach it, as on one node).
    Member b2 = join(0, "bob", "normal");
    EXPECT_EQ(next(a), joined(b2, "bob"));
    Received closed = b.ws->Receive(5s);
    EXPECT_EQ(closed.kind, Received::Kind::Closed) << closed.data;
    ASSERT_TRUE(WaitUntil([&] { return storedMembers() == 2; }));
}

// /api on a node without members reaches the meeting, one role and one client
// on the others; removals act on every node.
TEST_F(SignallingCluster, ApiActsOnEveryNode) {
    Member a = join(0, "alice", "chair");
    Member b = join(1, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));

    EXPECT_EQ(api(2, "Pushmeeting", {{"connect_id", "W"}, {"data", {{"m", 1}}}}), 200);
    EXPECT_EQ(next(a), push({{"m", 1}}));
    EXPECT_EQ(next(b), push({{"m", 1}}));
    EXPECT_EQ(api(2, "Pushchair", {{"connect_id", "W"}, {"data", {{"m", 2}}}}), 200);
    EXPECT_EQ(next(a), push({{"m", 2}}));
    EXPECT_EQ(api(0, "Pushclient", {{"connect_id", "W"}, {"client_id", b.id}, {"data", {{"m", 3}}}}), 200);
    EXPECT_EQ(next(b), push({{"m", 3}}));
    EXPECT_EQ(api(0, "Pushclient", {{"connect_id", "X"}, {"client_id", b.id}, {"data", {{"m", 4}}}}), 200);
    quiet(a);
    quiet(b);

    // bob removed through the third node: nothing reaches him any more, from
    // /api or from alice, although his browser is still connected.
    EXPECT_EQ(api(2, "Disconnect", {{"connect_id", "W"}, {"client_id", b.id}}), 200);
    ASSERT_TRUE(WaitUntil([&] {
        send(a, {{"action", "offer"}, {"client_id", b.id}, {"data", Json::object()}});
        Json r = next(a);
        return r.value("result", "") == "ng";
    }));
    drain(a);
    drain(b);
    EXPECT_EQ(api(0, "Pushmeeting", {{"connect_id", "W"}, {"data", {{"m", 5}}}}), 200);
    EXPECT_EQ(next(a), push({{"m", 5}}));
    quiet(b);

    // The whole meeting removed through the second node.
    EXPECT_EQ(api(1, "Disconnectmeeting", {{"connect_id", "W"}}), 200);
    ASSERT_TRUE(WaitUntil([&] {
        send(a, {{"action", "offer"}, {"client_id", a.id}, {"data", Json::object()}});
        return next(a).value("result", "") == "ng";
    }));
    drain(a);
    EXPECT_EQ(api(2, "Pushmeeting", {{"connect_id", "W"}, {"data", {{"m", 6}}}}), 200);
    quiet(a);
    quiet(b);
}

// kill -9 of a node: a survivor takes its members out; the peer that had
// WebRTC running with one of them is told, and the webhook hears that the
// connection ended, as when its browser closes.
TEST_F(SignallingCluster, KilledNodesMembersDepart) {
    Member a = join(0, "alice", "chair");
    Member b = join(1, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));
    send(b, {{"action", "webrtc_started"}, {"client_id", a.id}});
    EXPECT_EQ(next(b)["result"], "ok");
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"HLEN", "brindle:wm:started:W"}) == "1"; }));

    nodes_[1]->Kill(SIGKILL);
    EXPECT_EQ(next(a, 15s), (Json{{"client_id", b.id}, {"reconnect", false}, {"type", "stop_webrtc"}}));
    EXPECT_EQ(storedMembers(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return destroyed(b.id, "bob"); }));
    // A newcomer elsewhere offers to alice only.
    Member c = join(2, "carol", "normal");
    EXPECT_EQ(next(a), joined(c, "carol"));
    send(c, {{"action", "get_offerable_clients"}, {"taskID", "t"}});
    EXPECT_EQ(next(c)["offerTo"], Json::array({a.id}));
}

// Redis stopped: members on one node still reach each other; Redis back
// (empty): the nodes register their members again and relays cross nodes.
TEST_F(SignallingCluster, RedisLossKeepsLocalSignallingAndReturnRestoresIt) {
    Member a = join(0, "alice", "chair");
    Member b = join(0, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));
    Member c = join(1, "carol", "normal");
    EXPECT_EQ(next(a), joined(c, "carol"));
    EXPECT_EQ(next(b), joined(c, "carol"));

    redis_.Stop();
    for (size_t i : {0u, 1u}) {
        ASSERT_TRUE(WaitUntil([&] { return nodes_[i]->ErrorLog().find("cluster: connection to Redis") != std::string::npos; }));
    }
    send(b, {{"action", "offer"}, {"client_id", a.id}, {"data", {{"sdp", 1}}}});
    EXPECT_EQ(next(b)["type"], "sent_offer");
    EXPECT_EQ(next(a)["client_id"], b.id);

    ASSERT_TRUE(redis_.Start());
    ASSERT_TRUE(WaitUntil([&] { return storedMembers() == 3; }));
    // The third node, which /api uses below, has no members but must be back too.
    for (size_t i : {0u, 1u, 2u}) {
        ASSERT_TRUE(WaitUntil([&] { return nodes_[i]->InfoLog().find("is back: registering local members again") !=
                                           std::string::npos; }));
    }
    send(c, {{"action", "offer"}, {"client_id", a.id}, {"data", {{"sdp", 2}}}});
    EXPECT_EQ(next(c)["type"], "sent_offer");
    EXPECT_EQ(next(a)["data"], (Json{{"sdp", 2}}));
    send(a, {{"action", "answer"}, {"client_id", c.id}, {"data", {{"sdp", 3}}}});
    EXPECT_EQ(next(a)["type"], "sent_answer");
    EXPECT_EQ(next(c)["data"], (Json{{"sdp", 3}}));
    EXPECT_EQ(api(2, "Pushmeeting", {{"connect_id", "W"}, {"data", {{"m", 1}}}}), 200);
    EXPECT_EQ(next(a), push({{"m", 1}}));
    EXPECT_EQ(next(b), push({{"m", 1}}));
    EXPECT_EQ(next(c), push({{"m", 1}}));
    // A newcomer after the return finds everybody.
    Member d = join(2, "dave", "normal");
    send(d, {{"action", "get_offerable_clients"}, {"taskID", "t"}});
    Json offerable = next(d);
    std::set<std::string> offerTo(offerable["offerTo"].begin(), offerable["offerTo"].end());
    EXPECT_EQ(offerTo, (std::set<std::string>{a.id, b.id, c.id}));
}

// Redis restarted empty: the nodes rebuild the membership, the video quality
// and the running pairs from what they hold, and a member that left while Redis
// was away is gone from every node's view too.
TEST_F(SignallingCluster, EmptyRedisRestartRebuildsMembershipWithoutThoseWhoLeft) {
    Member a = join(0, "alice", "chair");
    Member b = join(1, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));
    Member c = join(1, "carol", "normal");
    send(b, {{"action", "webrtc_started"}, {"client_id", a.id}});
    send(a, {{"action", "request_video_quality"},
             {"param", {{"data", {{"resolution", "720p"}, {"frameRate", "30"}}}}}});
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"HGET", "brindle:wm:meeting:W", "FrameRate"}) == "30"; }));
    drain(a);
    drain(b);

    redis_.Stop();
    ASSERT_TRUE(WaitUntil([&] { return nodes_[1]->ErrorLog().find("cluster: connection to Redis") != std::string::npos; }));
    c.ws->Close(1000, 2s);
    ASSERT_TRUE(redis_.Start());
    for (size_t i : {0u, 1u, 2u}) {
        ASSERT_TRUE(WaitUntil([&] { return nodes_[i]->InfoLog().find("is back: registering local members again") !=
                                           std::string::npos; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return storedMembers() == 2; }));
    EXPECT_EQ(redis_.Cli({"HGET", "brindle:wm:meeting:W", "Resolution"}), "720p");
    EXPECT_EQ(redis_.Cli({"HGET", "brindle:wm:meeting:W", "FrameRate"}), "30");
    EXPECT_EQ(redis_.Cli({"HKEYS", "brindle:wm:started:W"}), b.id + "|" + a.id);
    // Newcomers on the node that kept a copy and on one that reads Redis alike.
    EXPECT_EQ(offerableFrom(0, "dave"), (std::set<std::string>{a.id, b.id}));
    // (dave's connection may still be ending.)
    std::set<std::string> fromRedis = offerableFrom(2, "erin");
    EXPECT_TRUE(fromRedis.contains(a.id) && fromRedis.contains(b.id) && !fromRedis.contains(c.id));
}

// A graceful stop ends its node's connections: their peers and the webhook
// hear of each once (the process waits for the webhook's answer), and the
// node's return under the same id announces nothing again and leaves the
// meeting's stored state to the members still in it.
TEST_F(SignallingCluster, GracefulStopAndSameIdRestartDepartOnce) {
    destroyedDelay_ = 500ms;
    Member a = join(0, "alice", "chair");
    Member b = join(1, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));
    send(b, {{"action", "webrtc_started"}, {"client_id", a.id}});
    send(a, {{"action", "request_video_quality"},
             {"param", {{"data", {{"resolution", "720p"}, {"frameRate", "30"}}}}}});
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"HGET", "brindle:wm:meeting:W", "FrameRate"}) == "30"; }));
    drain(a);

    nodes_[1]->Kill(SIGTERM);
    EXPECT_EQ(next(a), (Json{{"client_id", b.id}, {"reconnect", false}, {"type", "stop_webrtc"}}));
    ASSERT_TRUE(WaitUntil([&] { return destroyed(b.id, "bob"); }));
    ASSERT_TRUE(webhook_.WaitForAnswers());
    EXPECT_EQ(webhook_.Abandoned(), 0u);
    nodes_[1]->Start();
    ASSERT_TRUE(WaitUntil([&] { return nodes_[1]->InfoLog().find("connected to Redis") != std::string::npos; }));
    quiet(a);
    EXPECT_EQ(destroyedCount(b.id, "bob"), 1u);
    EXPECT_EQ(storedMembers(), 1u);
    EXPECT_EQ(redis_.Cli({"HGET", "brindle:wm:meeting:W", "FrameRate"}), "30");
    EXPECT_EQ(offerableFrom(1, "carol"), (std::set<std::string>{a.id}));
}

// A node paused past its heartbeat's lifetime is taken for dead; when it goes
// on, it registers its members again at once and the others hear of them as of
// a join.
TEST_F(SignallingCluster, NodeClaimedWhileAliveRegistersItsMembersAgain) {
    Member a = join(0, "alice", "chair");
    Member b = join(1, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));
    const pid_t paused = pidOf(1);
    ASSERT_GT(paused, 0);
    ASSERT_EQ(::kill(paused, SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] { return storedMembers() == 1; }, 20s));
    ASSERT_EQ(::kill(paused, SIGCONT), 0);
    EXPECT_EQ(next(a, 10s), joined(b, "bob"));
    ASSERT_TRUE(WaitUntil([&] { return storedMembers() == 2; }));
    EXPECT_EQ(offerableFrom(2, "carol"), (std::set<std::string>{a.id, b.id}));
    drain(a);
    drain(b);
    send(a, {{"action", "offer"}, {"client_id", b.id}, {"data", {{"sdp", 1}}}});
    EXPECT_EQ(next(a)["type"], "sent_offer");
    EXPECT_EQ(next(b)["client_id"], a.id);
}

// A node killed while Redis is paused: once claimed, its member departs once,
// with one webhook call, and the live nodes keep theirs.
TEST_F(SignallingCluster, NodeKilledWhileRedisPausedDepartsOnce) {
    Member a = join(0, "alice", "chair");
    Member b = join(1, "bob", "normal");
    EXPECT_EQ(next(a), joined(b, "bob"));
    Member c = join(2, "carol", "normal");
    EXPECT_EQ(next(a), joined(c, "carol"));
    EXPECT_EQ(next(b), joined(c, "carol"));
    send(b, {{"action", "webrtc_started"}, {"client_id", a.id}});
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"HLEN", "brindle:wm:started:W"}) == "1"; }));

    ASSERT_EQ(::kill(redis_.Pid(), SIGSTOP), 0);
    nodes_[1]->Kill(SIGKILL);
    ASSERT_EQ(::kill(redis_.Pid(), SIGCONT), 0);
    EXPECT_EQ(next(a, 20s), (Json{{"client_id", b.id}, {"reconnect", false}, {"type", "stop_webrtc"}}));
    ASSERT_TRUE(WaitUntil([&] { return destroyed(b.id, "bob"); }));
    quiet(a);
    quiet(c);
    EXPECT_EQ(destroyedCount(b.id, "bob"), 1u);
    EXPECT_FALSE(destroyed(a.id, "alice"));
    EXPECT_FALSE(destroyed(c.id, "carol"));
    EXPECT_EQ(storedMembers(), 2u);
    EXPECT_EQ(offerableFrom(0, "dave"), (std::set<std::string>{a.id, c.id}));
}

}  // namespace
}  // namespace brindle::webmeeting
