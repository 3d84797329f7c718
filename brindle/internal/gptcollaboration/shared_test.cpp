// Two nodes of one process share a user's pages through a real redis-server
// while threads send notices from both and pages of other users come and go:
// each page hears every notice exactly once, each sender's in the order sent
// (also under ThreadSanitizer: label "concurrency").
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/cluster/testing/redisServer.hpp"
#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/gptcollaboration/notice.hpp"
#include "brindle/internal/gptcollaboration/shared.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::gptcollaboration {
namespace {

using namespace std::chrono_literals;
using cluster::testing::RedisServer;
using cluster::testing::WaitUntil;
using brindle::types::MemorySession;

cluster::ClusterSettings settings(const RedisServer& redis, const std::string& id) {
    cluster::ClusterSettings s;
    s.address.host = "127.0.0.1";
    s.address.port = redis.Port();
    s.nodeId = id;
    return s;
}

TEST(SharedPages, NoticesFromManyThreadsWhilePagesComeAndGo) {
    RedisServer redis;
    Dataset a, b;
    auto nodeA = cluster::Node::Start(settings(redis, "c1"));
    auto nodeB = cluster::Node::Start(settings(redis, "c2"));
    SharePages(a, nodeA);
    SharePages(b, nodeB);
    ASSERT_TRUE(WaitUntil([&] { return nodeA->Connected() && nodeB->Connected(); }));

    // u1's pages: session s1 on c1, session s2 on c2. A notice for s1 handed to
    // c2 finds u1 only through Redis.
    auto p1 = std::make_shared<MemorySession>();
    auto p2 = std::make_shared<MemorySession>();
    dataset::Register(a, p1, "u1", "s1");
    dataset::Register(b, p2, "u1", "s2");
    ASSERT_TRUE(WaitUntil([&] {
        return redis.Cli({"SCARD", "brindle:gpt:node:c1"}) == "1" && redis.Cli({"SCARD", "brindle:gpt:node:c2"}) == "1";
    }));

    // Pages of other users open and close on both nodes meanwhile.
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t) {
        churn.emplace_back([&, t] {
            Dataset& d = t == 0 ? a : b;
            for (int i = 0; i < 300; ++i) {
                auto page = std::make_shared<MemorySession>();
                const std::string user = "u" + std::to_string(2 + i % 3);
                dataset::Register(d, page, user, "s-" + user);
                dataset::Unregister(d, page);
            }
        });
    }
    constexpr int kSenders = 4;
    constexpr int kEach = 50;
    constexpr size_t kTotal = kSenders * kEach;
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            Dataset& origin = t % 2 == 0 ? a : b;
            for (int i = 0; i < kEach; ++i) {
                EXPECT_FALSE(notice::ToUser(origin, "s1", {{"sender", t}, {"n", i}}));
            }
        });
    }
    for (auto& s : senders) s.join();
    for (auto& c : churn) c.join();
    EXPECT_TRUE(WaitUntil([&] {
        return p1->Written().size() >= kTotal && p2->Written().size() >= kTotal;
    }, 20s)) << p1->Written().size() << " " << p2->Written().size();
    // Nothing comes twice, not even late.
    EXPECT_FALSE(WaitUntil([&] { return p1->Written().size() + p2->Written().size() > 2 * kTotal; }, 300ms));
    nodeA->Stop();
    nodeB->Stop();

    for (const auto& page : {p1, p2}) {
        const auto heard = page->Written();
        EXPECT_EQ(heard.size(), kTotal);
        std::map<int, int> nextOf;
        for (const auto& text : heard) {
            auto m = nlohmann::json::parse(text);
            const int sender = m["sender"].get<int>();
            EXPECT_EQ(m["n"].get<int>(), nextOf[sender]++) << "sender " << sender;
        }
    }
}

}  // namespace
}  // namespace brindle::gptcollaboration
