// Three brindle processes share /vode meetings through a real redis-server:
// notices and the stored view cross nodes, the presenter hand-over is one for
// all (also when two nodes hand over at once), a killed node's attendees
// leave, and Redis going away and coming back stops nothing local and loses
// no member.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "brindle/internal/cluster/testing/brindleNode.hpp"
#include "brindle/internal/cluster/testing/redisServer.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace brindle::smartviewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cluster::testing::BrindleNode;
using cluster::testing::RedisServer;
using cluster::testing::WaitUntil;
using integratedServer::testing::Received;
using integratedServer::testing::WsClient;

std::string cookieUser(const testhttp::RecordedRequest& r) {
    std::string cookie = r.Header("Cookie").value_or("");
    return cookie.rfind("qzvSid=sid-", 0) == 0 ? cookie.substr(11) : std::string();
}

// The suite: session "sid-<user>" is <user>; walt presents the meetings of
// module "workflow", alice every other.
testhttp::Reply suite(const testhttp::RecordedRequest& r) {
    const std::string& q = r.Query();
    if (q.find("cmd=svwrlogindetail") != std::string::npos) {
        std::string user = cookieUser(r);
        if (user.empty()) return testhttp::Reply::JSON(200, R"({"status":"ng"})");
        return testhttp::Reply::JSON(200, R"({"status":"ok","id":")" + user + R"(","user_type":"user"})");
    }
    if (q.find("cmd=svwrmeetingdetail") != std::string::npos) {
        const std::string presenter = q.find("module=workflow") != std::string::npos ? "walt" : "alice";
        return testhttp::Reply::JSON(
            200, R"({"status":"ok","data_id":"D1","presenter_id":")" + presenter + R"(","current_status":"begin"})");
    }
    return testhttp::Reply::Text(404, "unknown");
}

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("brindle-cluster-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        std::string cgi = backEnd_.URL("/cgi-bin/tvxa/tvxarsvwr.cgi");
        for (const char* id : {"n1", "n2", "n3"}) {
            nodes_.push_back(std::make_unique<BrindleNode>(root_, id, redis_.Url(),
                                                           std::map<std::string, std::string>{{"vodeCGIURL", cgi}}));
        }
    }
    void TearDown() override {
        nodes_.clear();
        if (std::getenv("BRINDLE_KEEP_CLUSTER_DIR") == nullptr) fs::remove_all(root_);
    }

    static void send(WsClient& ws, const std::string& type, const std::string& payload) {
        ASSERT_FALSE(ws.SendText(R"({"type":")" + type + R"(","payload":)" + payload + "}"));
    }
    static std::string next(WsClient& ws, std::chrono::milliseconds wait = 5s) {
        Received r = ws.Receive(wait);
        EXPECT_EQ(r.kind, Received::Kind::Text) << r.data;
        return r.data;
    }
    static void quiet(WsClient& ws) {
        Received r = ws.Receive(300ms);
        EXPECT_EQ(r.kind, Received::Kind::Timeout) << r.data;
    }
    // A user's connection to one node, in meeting M1 of module "vw" unless the
    // join's payload names another; the join's reply is returned in `info`.
    std::unique_ptr<WsClient> join(size_t node, const std::string& user, std::string* info = nullptr,
                                   const std::string& meeting = R"({"module":"vw","id":"M1"})") {
        auto [ws, err] = WsClient::Connect(nodes_[node]->Port());
        EXPECT_FALSE(err) << err.Text();
        if (!ws) return nullptr;
        send(*ws, "SEND_AUTH_INFO", R"({"sessionId":"sid-)" + user + R"(","token":"t"})");
        EXPECT_EQ(next(*ws), R"({"type":"RECEIVE_AUTH_INFO"})");
        send(*ws, "DocumentViewer/Meeting/SEND_MEETING_INFO", meeting);
        std::string reply = next(*ws);
        EXPECT_EQ(reply.rfind(R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO")", 0), 0u) << reply;
        if (info) *info = reply;
        return std::move(ws);
    }
    static std::string position(int x) {
        return R"({"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION","payload":{"position":{"x":)" +
               std::to_string(x) + R"(,"y":1}}})";
    }
    static void move(WsClient& presenter, int x) {
        send(presenter, "PresenterPointer/SEND_CHANGE_POINTER_POSITION",
             R"({"position":{"x":)" + std::to_string(x) + R"(,"y":1}})");
    }
    static std::string connected(const std::string& user, const std::string& state) {
        return R"({"type":"DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER","payload":{"id":")" + user +
               R"(","state":")" + state + R"("}})";
    }

    static std::string assigned(const std::string& user) {
        return R"({"type":"DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER","payload":{"presenterId":")" + user +
               R"("}})";
    }

    // How many publications M1 has had (the stored view's number).
    uint64_t publications() const {
        std::string n = redis_.Cli({"HGET", "brindle:vode:meeting:2:vw:M1", "seq"});
        return n.empty() ? 0 : std::stoull(n);
    }

    // The members hash of M1 as Redis holds it: "<node>/<user>" -> position name.
    std::map<std::string, std::string> storedMembers() const {
        std::istringstream lines(redis_.Cli({"HGETALL", "brindle:vode:members:2:vw:M1"}));
        std::map<std::string, std::string> out;
        std::string field, value;
        while (std::getline(lines, field) && std::getline(lines, value)) out[field] = value;
        return out;
    }

    // The process of a node (a child of this test, found by its configuration file).
    pid_t pidOf(const std::string& id) const {
        const std::string conf = (root_ / id / "redudev.conf").string();
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), {});
            if (cmdline.find(conf) != std::string::npos) return static_cast<pid_t>(std::stoi(e.path().filename()));
        }
        return -1;
    }
    // Whether any node has logged the text in redudev.log.
    bool anyInfo(const std::string& text) const {
        return std::any_of(nodes_.begin(), nodes_.end(),
                           [&](const auto& n) { return n->InfoLog().find(text) != std::string::npos; });
    }
    static std::string pane(int page) {
        return R"({"scale":1.5,"fileNumber":2,"pageNumber":)" + std::to_string(page) +
               R"(,"fitMode":"width","position":{"x":3,"y":4},"sharedResolution":{"width":800,"height":600}})";
    }
    static constexpr const char* kView =
        R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":{"freehandMemo":{"visibility":true},)"
        R"("pane":{"fitMode":"width","position":{"x":3,"y":4},"scale":1.5,"sharedResolution":{"height":600,)"
        R"("width":800}},"pointer":{"position":{"x":2,"y":1}}}})";
    // The presenter's pane, memo visibility and pointer at x=1, received by the members given.
    static void shareView(WsClient& presenter, std::initializer_list<WsClient*> members) {
        send(presenter, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT", pane(7));
        send(presenter, "FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", R"({"visibility":true})");
        move(presenter, 1);
        for (WsClient* m : members) {
            next(*m);
            next(*m);
            EXPECT_EQ(next(*m), position(1));
        }
    }

    RedisServer redis_;
    testhttp::TestServer backEnd_{suite};
    fs::path root_;
    std::vector<std::unique_ptr<BrindleNode>> nodes_;
};

// The presenter on one node; attendees on the two others get every update in
// the order it was sent; a late joiner and a re-sync on any node see the latest view.
TEST_F(ClusterTest, NoticesAndStoredViewCrossNodes) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    auto erin = join(2, "erin");
    EXPECT_EQ(next(*alice), connected("erin", "enter"));

    for (int x = 1; x <= 50; ++x) move(*alice, x);
    for (int x = 1; x <= 50; ++x) {
        ASSERT_EQ(next(*bob), position(x));
        ASSERT_EQ(next(*erin), position(x));
    }
    send(*alice, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
         R"({"scale":1.5,"fileNumber":2,"pageNumber":7,"fitMode":"width","position":{"x":3,"y":4},)"
         R"("sharedResolution":{"width":800,"height":600}})");
    std::string pane = next(*bob);
    EXPECT_NE(pane.find(R"("pageNumber":7)"), std::string::npos) << pane;
    EXPECT_EQ(next(*erin), pane);
    quiet(*alice);  // nothing of its own comes back to the sender's node twice

    std::string info;
    auto carol = join(2, "carol", &info);
    EXPECT_EQ(info,
              R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":{"pane":{"fitMode":"width",)"
              R"("position":{"x":3,"y":4},"scale":1.5,"sharedResolution":{"height":600,"width":800}},)"
              R"("pointer":{"position":{"x":50,"y":1}}}})");
    EXPECT_EQ(next(*alice), connected("carol", "enter"));
    send(*bob, "DocumentViewer/Meeting/SEND_GET_SYNC_DATA", "{}");
    std::string sync = next(*bob);
    EXPECT_EQ(sync.substr(sync.find(R"(,"payload")")), info.substr(info.find(R"(,"payload")")));
    move(*alice, 99);
    EXPECT_EQ(next(*carol), position(99));
    EXPECT_EQ(next(*bob), position(99));
    quiet(*carol);
}

// Meetings of two modules with the same id stay two meetings across nodes:
// "cabinet" 7 (alice on n1 presents, bob on n2 attends) and "workflow" 7 (walt
// on n2 presents, erin on n1 attends); late joiners on n3 get their own view.
TEST_F(ClusterTest, SameIdInTwoModulesIsTwoMeetings) {
    const std::string cabinet = R"({"module":"cabinet","id":"7"})";
    const std::string workflow = R"({"module":"workflow","id":"7"})";
    auto alice = join(0, "alice", nullptr, cabinet);
    auto walt = join(1, "walt", nullptr, workflow);
    auto bob = join(1, "bob", nullptr, cabinet);
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    auto erin = join(0, "erin", nullptr, workflow);
    EXPECT_EQ(next(*walt), connected("erin", "enter"));

    move(*alice, 5);
    EXPECT_EQ(next(*bob), position(5));
    send(*walt, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
         R"({"scale":2,"fileNumber":1,"pageNumber":3,"fitMode":"page","position":{"x":0,"y":0},)"
         R"("sharedResolution":{"width":8,"height":6}})");
    EXPECT_NE(next(*erin).find(R"("pageNumber":3)"), std::string::npos);
    send(*bob, "FreehandMemo/SEND_ADD_FREEHAND_MEMO",
         R"({"owner":{"id":"bob","name":"B"},"module":"cabinet","dataId":"D1","id":"m1","fabricData":"{}"})");
    EXPECT_EQ(next(*alice).rfind(R"({"type":"FreehandMemo/RECEIVE_ADD_FREEHAND_MEMO")", 0), 0u);
    for (WsClient* ws : {alice.get(), walt.get(), bob.get(), erin.get()}) quiet(*ws);

    std::string info;
    auto carol = join(2, "carol", &info, cabinet);
    EXPECT_EQ(info, R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":)"
                    R"({"pointer":{"position":{"x":5,"y":1}}}})");
    auto dave = join(2, "dave", &info, workflow);
    EXPECT_EQ(info, R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":{"pane":{"fitMode":"page",)"
                    R"("position":{"x":0,"y":0},"scale":2,"sharedResolution":{"height":6,"width":8}}}})");
    EXPECT_EQ(redis_.Cli({"HGET", "brindle:vode:members:7:cabinet:7", "n3/carol"}), "attendee");
    EXPECT_EQ(redis_.Cli({"HGET", "brindle:vode:members:8:workflow:7", "n3/dave"}), "attendee");
}

// A hand-over on one node changes the presenter on all: the new presenter's
// pointer reaches the former one on another node, who can no longer present.
TEST_F(ClusterTest, PresenterHandOverIsOneForAllNodes) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    auto erin = join(2, "erin");
    EXPECT_EQ(next(*alice), connected("erin", "enter"));
    using Stored = std::map<std::string, std::string>;
    EXPECT_EQ(storedMembers(), (Stored{{"n1/alice", "presenter"}, {"n2/bob", "attendee"}, {"n3/erin", "attendee"}}));

    send(*bob, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
    const std::string assigned =
        R"({"type":"DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER","payload":{"presenterId":"bob"}})";
    EXPECT_EQ(next(*alice), assigned);
    EXPECT_EQ(next(*bob), assigned);
    EXPECT_EQ(next(*erin), assigned);
    EXPECT_EQ(storedMembers(), (Stored{{"n1/alice", "attendee"}, {"n2/bob", "presenter"}, {"n3/erin", "attendee"}}));

    move(*bob, 7);
    EXPECT_EQ(next(*alice), position(7));
    EXPECT_EQ(next(*erin), position(7));
    move(*alice, 8);  // no longer presenter: refused on its node
    quiet(*erin);
    quiet(*bob);
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Two attendees on different nodes take over at the same moment, round after
// round. Each round ends with one presenter in Redis; every member on both
// nodes was told of that one last (of the other at most once, before); only
// that one's pointer goes out, and everybody else's, the former presenter's
// included, is refused on its own node. The former presenter then takes over
// again, so that both contenders are attendees of the same presenter each round.
TEST_F(ClusterTest, ConcurrentHandOversOnTwoNodesEndWithOnePresenter) {
    auto alice = join(0, "alice");
    auto bob = join(0, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    auto erin = join(1, "erin");
    EXPECT_EQ(next(*alice), connected("erin", "enter"));
    auto carol = join(1, "carol");
    EXPECT_EQ(next(*alice), connected("carol", "enter"));
    struct Member {
        std::string user;
        size_t node;
        WsClient* ws;
        size_t refused = 0;  // "<user> is not presenter." lines in its node's error log
    };
    std::vector<Member> members{{"alice", 0, alice.get(), 0}, {"bob", 0, bob.get(), 0}, {"erin", 1, erin.get(), 0},
                                {"carol", 1, carol.get(), 0}};
    auto ws = [&](const std::string& user) {
        return std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.user == user; })->ws;
    };

    for (int round = 1; round <= 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t before = publications();
        // Each node in turn hears first.
        WsClient* first = round % 2 == 1 ? bob.get() : erin.get();
        WsClient* second = round % 2 == 1 ? erin.get() : bob.get();
        send(*first, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
        send(*second, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
        ASSERT_TRUE(WaitUntil([&] { return publications() >= before + 2; })) << publications();

        std::vector<std::string> presenters;
        for (const auto& [member, position] : storedMembers()) {
            if (position == "presenter") presenters.push_back(member);
        }
        ASSERT_EQ(presenters.size(), 1u) << ::testing::PrintToString(storedMembers());
        ASSERT_TRUE(presenters[0] == "n1/bob" || presenters[0] == "n2/erin") << presenters[0];
        const std::string winner = presenters[0].substr(3);
        const std::string loser = winner == "bob" ? "erin" : "bob";

        for (auto& m : members) {
            std::string told = next(*m.ws);
            if (told == assigned(loser)) told = next(*m.ws);
            ASSERT_EQ(told, assigned(winner)) << m.user;
        }
        for (auto& m : members) {
            if (m.user == winner) continue;
            move(*m.ws, round);  // not the presenter: refused where it is connected
            ++m.refused;
        }
        for (auto& m : members) {
            if (m.user == winner) continue;
            const std::string line = m.user + " is not presenter.";
            EXPECT_TRUE(WaitUntil([&] { return occurrences(nodes_[m.node]->ErrorLog(), line) == m.refused; }))
                << m.user << " presents on its node too";
        }
        move(*ws(winner), 100 + round);
        for (auto& m : members) {
            if (m.user == winner) continue;
            ASSERT_EQ(next(*m.ws), position(100 + round)) << m.user;
        }
        send(*alice, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
        for (auto& m : members) ASSERT_EQ(next(*m.ws), assigned("alice")) << m.user;
    }
}

// kill -9 of a node: a survivor removes its members within a few seconds and
// the presenter learns that the attendee there left.
TEST_F(ClusterTest, KilledNodesAttendeesLeave) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    nodes_[1]->Kill(SIGKILL);
    EXPECT_EQ(next(*alice, 15s), connected("bob", "leave"));
    // The view stays for the attendee's return on another node.
    move(*alice, 5);
    std::string info;
    auto again = join(2, "bob", &info);
    EXPECT_NE(info.find(R"("position":{"x":5,"y":1})"), std::string::npos) << info;
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
}

// Redis stopped: each node goes on serving its own members and says so once;
// Redis back (empty): members are registered again and delivery crosses nodes.
TEST_F(ClusterTest, RedisLossKeepsLocalDeliveryAndReturnRestoresTheCluster) {
    auto alice = join(0, "alice");
    auto bob = join(0, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    auto erin = join(1, "erin");
    EXPECT_EQ(next(*alice), connected("erin", "enter"));
    move(*alice, 1);
    EXPECT_EQ(next(*bob), position(1));
    EXPECT_EQ(next(*erin), position(1));

    redis_.Stop();
    for (auto& n : nodes_) {
        ASSERT_TRUE(WaitUntil([&] { return n->ErrorLog().find("cluster: connection to Redis") != std::string::npos; }));
    }
    move(*alice, 2);
    EXPECT_EQ(next(*bob), position(2));  // same node: still served
    quiet(*erin);

    ASSERT_TRUE(redis_.Start());
    for (auto& n : nodes_) {
        ASSERT_TRUE(WaitUntil([&] { return n->InfoLog().find("is back: registering local members again") !=
                                           std::string::npos; }));
    }
    // Both nodes have registered their members and subscribed again once the
    // members hash holds all three.
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"HLEN", "brindle:vode:members:2:vw:M1"}) == "3"; }));
    move(*alice, 3);
    EXPECT_EQ(next(*bob), position(3));
    EXPECT_EQ(next(*erin), position(3));
    std::string lossLine = nodes_[0]->ErrorLog();
    EXPECT_EQ(lossLine.find("connection to Redis"), lossLine.rfind("connection to Redis")) << lossLine;
    // The stored view came back with the members.
    std::string info;
    auto carol = join(2, "carol", &info);
    EXPECT_NE(info.find(R"("position":{"x":3,"y":1})"), std::string::npos) << info;
}

// The last member a node has in a meeting leaves: the presenter on another
// node is told, once the user has no connection left on any node.
TEST_F(ClusterTest, LastLocalMemberLeavingIsAnnouncedOnceItsUserIsGoneEverywhere) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    auto bobElsewhere = join(2, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    bob.reset();  // n2 had only bob; bob is still on n3
    ASSERT_TRUE(WaitUntil([&] { return storedMembers().size() == 2; }));
    quiet(*alice);
    bobElsewhere.reset();
    EXPECT_EQ(next(*alice), connected("bob", "leave"));
    EXPECT_EQ(storedMembers(), (std::map<std::string, std::string>{{"n1/alice", "presenter"}}));
}

// A node with attendees only keeps its copy of the view current: with Redis
// gone, a joiner there gets the presenter's latest view from it.
TEST_F(ClusterTest, AttendeeNodesCopyOfTheViewFollowsThePresenter) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    shareView(*alice, {bob.get()});
    move(*alice, 2);
    EXPECT_EQ(next(*bob), position(2));
    redis_.Stop();
    ASSERT_TRUE(WaitUntil([&] { return nodes_[1]->ErrorLog().find("cluster: connection to Redis") != std::string::npos; }));
    std::string info;
    auto carol = join(1, "carol", &info);
    EXPECT_EQ(info, kView);
}

// Redis restarted empty while the presenter moved on, and the presenter's node
// comes back last (held by SIGSTOP): the stored view is rebuilt complete from
// the nodes and late joiners on every node get the presenter's latest view.
TEST_F(ClusterTest, ViewRebuiltAfterRedisRestartedEmptyWhicheverNodeIsBackFirst) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    auto erin = join(2, "erin");
    EXPECT_EQ(next(*alice), connected("erin", "enter"));
    auto frank = join(0, "frank");
    EXPECT_EQ(next(*alice), connected("frank", "enter"));
    shareView(*alice, {bob.get(), erin.get(), frank.get()});

    redis_.Stop();
    for (auto& n : nodes_) {
        ASSERT_TRUE(WaitUntil([&] { return n->ErrorLog().find("cluster: connection to Redis") != std::string::npos; }));
    }
    move(*alice, 2);  // reaches only the presenter's node
    EXPECT_EQ(next(*frank), position(2));
    const pid_t n1 = pidOf("n1");
    ASSERT_GT(n1, 0);
    ASSERT_EQ(::kill(n1, SIGSTOP), 0);
    ASSERT_TRUE(redis_.Start());
    bool othersBack = WaitUntil([&] { return storedMembers().size() == 2; });
    ::kill(n1, SIGCONT);
    ASSERT_TRUE(othersBack) << ::testing::PrintToString(storedMembers());
    ASSERT_TRUE(WaitUntil([&] { return storedMembers().size() == 4; }));
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"HEXISTS", "brindle:vode:meeting:2:vw:M1", "restored"}) == "0"; }));

    for (const char* field : {"module", "dataId", "inSession"}) {
        EXPECT_NE(redis_.Cli({"HGET", "brindle:vode:meeting:2:vw:M1", field}), "") << field;
    }
    std::string info;
    auto carol = join(1, "carol", &info);
    EXPECT_EQ(info, kView);
    auto dave = join(2, "dave", &info);
    EXPECT_EQ(info, kView);
}

// A meeting whose last member left (SEND_EXIT, then a graceful stop that
// closes every member the node holds) keeps its stored view for a while, and
// the members get it back, on the same node or another.
TEST_F(ClusterTest, MeetingWithoutMembersKeepsItsStoredView) {
    const std::string workflow = R"({"module":"workflow","id":"W"})";
    BrindleNode n4(root_, "n4", redis_.Url(),
                   {{"vodeCGIURL", backEnd_.URL("/cgi-bin/tvxa/tvxarsvwr.cgi")}, {"shutdownGraceSeconds", "5"}});
    auto [walt, werr] = WsClient::Connect(n4.Port());
    ASSERT_FALSE(werr) << werr.Text();
    send(*walt, "SEND_AUTH_INFO", R"({"sessionId":"sid-walt","token":"t"})");
    next(*walt);
    send(*walt, "DocumentViewer/Meeting/SEND_MEETING_INFO", workflow);
    next(*walt);
    send(*walt, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT", pane(3));
    const std::string key = "brindle:vode:meeting:8:workflow:W";
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"HEXISTS", key, "pane"}) == "1"; }));

    send(*walt, "DocumentViewer/Meeting/SEND_EXIT", "{}");
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"EXISTS", "brindle:vode:members:8:workflow:W"}) == "0"; }));
    EXPECT_GT(std::stoll(redis_.Cli({"TTL", key})), 0);
    send(*walt, "DocumentViewer/Meeting/SEND_MEETING_INFO", workflow);
    std::string again = next(*walt);
    EXPECT_NE(again.find(R"("pane":{"fitMode":"width")"), std::string::npos) << again;
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"EXISTS", "brindle:vode:members:8:workflow:W"}) == "1"; }));

    n4.Kill(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return redis_.Cli({"EXISTS", "brindle:vode:members:8:workflow:W"}) == "0"; }));
    EXPECT_GT(std::stoll(redis_.Cli({"TTL", key})), 0);
    std::string info;
    auto back = join(2, "walt", &info, workflow);
    EXPECT_NE(info.find(R"("pane":{"fitMode":"width")"), std::string::npos) << info;
    EXPECT_EQ(redis_.Cli({"TTL", key}), "-1");
}

// A node restarted with the same id clears its former members; one that has
// joined again through another node meanwhile did not leave.
TEST_F(ClusterTest, RestartedNodeDoesNotAnnounceMembersThatRejoinedElsewhere) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    nodes_[1]->Kill(SIGKILL);
    bob = join(2, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    nodes_[1]->Start();
    ASSERT_TRUE(WaitUntil([&] { return anyInfo("cluster: members of node [n2] removed: 1 "); }, 15s));
    quiet(*alice);
    EXPECT_EQ(storedMembers(), (std::map<std::string, std::string>{{"n1/alice", "presenter"}, {"n3/bob", "attendee"}}));
}

// A node cut off long enough to be taken for dead (SIGSTOP) had its attendee
// announced gone; when it is back and registers its members again, the
// presenter is told that the attendee is there.
TEST_F(ClusterTest, ClaimedNodeThatWasAliveAnnouncesItsMembersAgain) {
    auto alice = join(0, "alice");
    auto bob = join(1, "bob");
    EXPECT_EQ(next(*alice), connected("bob", "enter"));
    const pid_t n2 = pidOf("n2");
    ASSERT_GT(n2, 0);
    ASSERT_EQ(::kill(n2, SIGSTOP), 0);
    std::string left = next(*alice, 20s);
    // Its connections to Redis end while it sleeps: it registers its members on waking.
    redis_.Cli({"CLIENT", "KILL", "TYPE", "normal"});
    redis_.Cli({"CLIENT", "KILL", "TYPE", "pubsub"});
    ::kill(n2, SIGCONT);
    ASSERT_EQ(left, connected("bob", "leave"));
    EXPECT_EQ(next(*alice, 15s), connected("bob", "enter"));
    ASSERT_TRUE(WaitUntil([&] { return storedMembers().size() == 2; }));
    move(*alice, 4);
    EXPECT_EQ(next(*bob), position(4));
    quiet(*alice);
}

// Redis holds every command (SIGSTOP): a join on a node that has nobody in the
// meeting yet is answered from the local view within the heartbeat's lifetime.
TEST_F(ClusterTest, JoinIsAnsweredWhileRedisDoesNotAnswer) {
    auto alice = join(0, "alice");
    ASSERT_EQ(::kill(redis_.Pid(), SIGSTOP), 0);
    auto [ws, err] = WsClient::Connect(nodes_[2]->Port());
    ASSERT_FALSE(err) << err.Text();
    send(*ws, "SEND_AUTH_INFO", R"({"sessionId":"sid-carol","token":"t"})");
    Received auth = ws->Receive(5s);
    send(*ws, "DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"vw","id":"M1"})");
    Received info = ws->Receive(15s);
    ::kill(redis_.Pid(), SIGCONT);
    EXPECT_EQ(auth.data, R"({"type":"RECEIVE_AUTH_INFO"})");
    EXPECT_EQ(info.data, R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})");
}

}  // namespace
}  // namespace brindle::smartviewer
