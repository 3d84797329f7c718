// Three brindle processes share the assistant pages of their users through a
// real redis-server: an answer handed to any node reaches every page of the
// user on every node, once and in one order; a killed node's pages leave the
// shared index; Redis going away stops no local delivery, and when it returns
// the pages listed meanwhile are found across nodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "brindle/internal/cluster/testing/brindleNode.hpp"
#include "brindle/internal/cluster/testing/redisServer.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace brindle::gptcollaboration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cluster::testing::BrindleNode;
using cluster::testing::RedisServer;
using cluster::testing::WaitUntil;
using integratedServer::testing::Received;
using integratedServer::testing::WsClient;
using testhttp::RecordedRequest;
using testhttp::Reply;

// The value of a form field in a body "k=v&k=v" (values here need no decoding).
std::string formField(const std::string& body, const std::string& name) {
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        if (body.compare(at, name.size() + 1, name + "=") == 0) {
            return body.substr(at + name.size() + 1, end - at - name.size() - 1);
        }
        at = end + 1;
    }
    return {};
}

// The suite's assistant program: session "sid_<user>_<browser>" is a live
// session of <user>; a stored answer's id is the answer's text.
Reply suite(const RecordedRequest& r) {
    if (r.method == "GET" && r.Query().find("cmd=gptsessioncheck") != std::string::npos) {
        const std::string cookie = r.Header("Cookie").value_or("");
        const std::string lead = "qzvSid=sid_";
        if (cookie.rfind(lead, 0) != 0) return Reply::JSON(200, R"({"status":"ng"})");
        std::string user = cookie.substr(lead.size(), cookie.find('_', lead.size()) - lead.size());
        return Reply::JSON(200, R"({"id":")" + user + R"(","status":"ok"})");
    }
    if (r.method == "POST") {
        return Reply::JSON(200, R"({"id":")" + formField(r.body, "content") + R"(","status":"ok"})");
    }
    return Reply::Text(404, "unknown");
}

// The chat service: answers with the latest message of the conversation.
Reply chat(const RecordedRequest& r) {
    auto request = nlohmann::json::parse(r.body, nullptr, false);
    std::string latest = request.is_object() ? request["messages"][0].value("content", "") : "";
    nlohmann::json reply = {{"id", "c1"},
                            {"object", "chat.completion"},
                            {"created", 1700000000},
                            {"model", "m"},
                            {"choices",
                             {{{"index", 0},
                               {"finish_reason", "stop"},
                               {"message", {{"role", "assistant"}, {"content", latest}}}}}}};
    return Reply::JSON(200, reply.dump());
}

std::string notice(const std::string& id) {
    return R"({"action":"completed_answer_from_gpt","id":")" + id + R"(","status":"ok"})";
}

class GptClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("brindle-gpt-cluster-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        const std::string webhook = suite_.URL("/cgi-bin/tvxa/webhook.cgi");
        for (const char* id : {"n1", "n2", "n3"}) {
            BrindleNode::Settings settings{{"nodeWebhookURL", webhook}};
            nodes_.push_back(std::make_unique<BrindleNode>(root_, id, redis_.Url(), settings));
        }
    }
    void TearDown() override {
        nodes_.clear();
        if (std::getenv("BRINDLE_KEEP_CLUSTER_DIR") == nullptr) fs::remove_all(root_);
    }

    // A page of the session's user on one node, identified.
    std::unique_ptr<WsClient> page(size_t node, const std::string& session) {
        auto [ws, err] = WsClient::Connect(nodes_[node]->Port(),
                                           {.path = "/gpt-collaboration", .protocols = {"gpt-collaboration-protocol"}});
        EXPECT_FALSE(err) << err.Text();
        if (!ws) return nullptr;
        const std::string user = session.substr(4, session.find('_', 4) - 4);
        EXPECT_FALSE(ws->SendText(R"({"action":"connect","session_id":")" + session + R"(","user_id":")" + user +
                                  R"("})"));
        EXPECT_EQ(next(*ws), R"({"status":"ok"})");
        return std::move(ws);
    }
    // Hands a conversation to a node; its answer (stored with that text as id)
    // is announced to the pages of the session's user. The question travels
    // as plain JSON, so it holds neither '+' nor '%'.
    void ask(size_t node, const std::string& session, const std::string& question) {
        nlohmann::json body = {{"data",
                                {{"url", "http://127.0.0.1:9/unused.cgi"},
                                 {"session", session},
                                 {"token", "tok"},
                                 {"endpoint", chat_.URL("/v1/chat/completions")},
                                 {"access_key", "key"},
                                 {"model", "m"},
                                 {"messages", {{{"from", "user"}, {"content", question}}}}}}};
        auto [reply, err] = integratedServer::testing::HttpExchange(nodes_[node]->Port(), "POST",
                                                                    "/gpt-content-send", {}, body.dump());
        ASSERT_FALSE(err) << err.Text();
        ASSERT_EQ(reply.status, 200) << reply.body;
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
    // Waits until Redis lists, for each node, that many sessions of its pages.
    void waitListed(const std::vector<int>& sessions) {
        for (size_t i = 0; i < sessions.size(); ++i) {
            const std::string key = "brindle:gpt:node:n" + std::to_string(i + 1);
            EXPECT_TRUE(WaitUntil([&] { return redis_.Cli({"SCARD", key}) == std::to_string(sessions[i]); }, 15s))
                << key << " " << redis_.Cli({"SCARD", key});
        }
    }

    RedisServer redis_;
    testhttp::TestServer suite_{suite};
    testhttp::TestServer chat_{chat};
    fs::path root_;
    std::vector<std::unique_ptr<BrindleNode>> nodes_;
};

// u1 has pages on all three nodes in two browsers (sessions a and b), u2 one
// page on n2. An answer handed to any node, also to one with no page of that
// session or of that user, reaches each page of its user exactly once.
TEST_F(GptClusterTest, AnswerHandedToAnyNodeReachesEveryPageOfTheUser) {
    auto a1 = page(0, "sid_u1_a");
    auto a2 = page(1, "sid_u1_a");
    auto b3 = page(2, "sid_u1_b");
    auto other = page(1, "sid_u2_a");
    waitListed({1, 2, 1});

    struct Case {
        size_t node;
        std::string session;
    } cases[] = {{0, "sid_u1_a"}, {1, "sid_u1_a"}, {2, "sid_u1_a"}, {0, "sid_u1_b"}, {2, "sid_u1_b"}};
    for (const auto& c : cases) {
        const std::string id = "to-n" + std::to_string(c.node + 1) + "-for-" + c.session;
        ask(c.node, c.session, id);
        for (WsClient* p : {a1.get(), a2.get(), b3.get()}) EXPECT_EQ(next(*p), notice(id)) << id;
    }
    ask(0, "sid_u2_a", "for-u2");
    EXPECT_EQ(next(*other), notice("for-u2"));
    for (WsClient* p : {a1.get(), a2.get(), b3.get(), other.get()}) quiet(*p);
}

// Answers handed to one node quickly, their relays running at once: every page
// of the user, here and elsewhere, hears of them in one and the same order.
TEST_F(GptClusterTest, OneNodesAnswersArriveInOneOrderOnEveryPage) {
    auto a1 = page(0, "sid_u1_a");
    auto a2 = page(1, "sid_u1_a");
    auto b3 = page(2, "sid_u1_b");
    waitListed({1, 1, 1});

    std::set<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        sent.insert(notice("q" + std::to_string(i)));
        ask(0, "sid_u1_a", "q" + std::to_string(i));
    }
    std::map<std::string, std::vector<std::string>> heard;
    const std::vector<std::pair<std::string, WsClient*>> pages{{"a1", a1.get()}, {"a2", a2.get()}, {"b3", b3.get()}};
    for (const auto& [name, p] : pages) {
        for (size_t i = 0; i < sent.size(); ++i) heard[name].push_back(next(*p));
        quiet(*p);
    }
    EXPECT_EQ(std::set<std::string>(heard["a1"].begin(), heard["a1"].end()), sent);
    EXPECT_EQ(heard["a2"], heard["a1"]);
    EXPECT_EQ(heard["b3"], heard["a1"]);
}

// kill -9 of a node: a survivor takes its pages out of the shared index, and
// answers still reach the pages on the others.
TEST_F(GptClusterTest, KilledNodesPagesLeaveTheIndex) {
    auto a1 = page(0, "sid_u1_a");
    auto a2 = page(1, "sid_u1_b");
    auto a3 = page(2, "sid_u1_a");
    waitListed({1, 1, 1});
    nodes_[1]->Kill(SIGKILL);
    waitListed({1, 0, 1});
    EXPECT_TRUE(WaitUntil([&] {
        return (nodes_[0]->InfoLog() + nodes_[2]->InfoLog()).find("cluster: assistant pages of node [n2] removed: 1") !=
               std::string::npos;
    }));
    ask(2, "sid_u1_a", "after-kill");
    EXPECT_EQ(next(*a1), notice("after-kill"));
    EXPECT_EQ(next(*a3), notice("after-kill"));
    quiet(*a1);
}

// Redis stopped: each node still tells its own pages and says so once; a page
// opened meanwhile is listed when Redis returns, and answers cross nodes again.
TEST_F(GptClusterTest, RedisLossKeepsLocalDeliveryAndReturnRestoresCrossNodeDelivery) {
    auto a1 = page(0, "sid_u1_a");
    auto a2 = page(1, "sid_u1_a");
    waitListed({1, 1, 0});
    ask(0, "sid_u1_a", "before");
    EXPECT_EQ(next(*a1), notice("before"));
    EXPECT_EQ(next(*a2), notice("before"));

    redis_.Stop();
    for (auto& n : nodes_) {
        ASSERT_TRUE(WaitUntil([&] { return n->ErrorLog().find("cluster: connection to Redis") != std::string::npos; }));
    }
    ask(0, "sid_u1_a", "n1-alone");
    EXPECT_EQ(next(*a1), notice("n1-alone"));
    ask(1, "sid_u1_a", "n2-alone");
    EXPECT_EQ(next(*a2), notice("n2-alone"));
    quiet(*a1);
    quiet(*a2);
    auto b3 = page(2, "sid_u1_b");  // listed nowhere but on n3 for now

    ASSERT_TRUE(redis_.Start());
    for (auto& n : nodes_) {
        ASSERT_TRUE(WaitUntil([&] { return n->InfoLog().find("is back: registering local members again") !=
                                           std::string::npos; }));
    }
    waitListed({1, 1, 1});
    // n1 has no page of session b: only the index that n3 wrote again finds its user.
    ask(0, "sid_u1_b", "after");
    for (WsClient* p : {a1.get(), a2.get(), b3.get()}) EXPECT_EQ(next(*p), notice("after"));
    const std::string errors = nodes_[0]->ErrorLog();
    EXPECT_EQ(errors.find("connection to Redis"), errors.rfind("connection to Redis")) << errors;
}

}  // namespace
}  // namespace brindle::gptcollaboration
