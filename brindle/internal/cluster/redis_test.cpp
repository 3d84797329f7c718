// The hiredis adapter against a real redis-server.
#include "brindle/internal/cluster/redis.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brindle/internal/cluster/testing/redisServer.hpp"

namespace brindle::cluster {
namespace {

namespace asio = boost::asio;
using testing::RedisServer;
using testing::WaitUntil;
using namespace std::chrono_literals;

// An io_context on two threads (the adapter must keep hiredis on one strand)
// and one connection with short reconnect waits.
class Connected {
public:
    explicit Connected(const RedisServer& redis, std::string password = {},
                       std::chrono::milliseconds commandTimeout = 2s) {
        ConnectionSettings s;
        s.commandTimeout = commandTimeout;
        s.address = {"127.0.0.1", redis.Port(), 0};
        s.password = std::move(password);
        s.reconnectFirst = 20ms;
        s.reconnectLast = 100ms;
        conn = std::make_shared<RedisConnection>(io.get_executor(), s);
        conn->onUp = [this] { ups.fetch_add(1); };
        conn->onDown = [this](const std::string& why) {
            std::lock_guard lock(mu);
            downs.push_back(why);
        };
        conn->onMessage = [this](const std::string& channel, const std::string& message) {
            std::lock_guard lock(mu);
            messages.push_back(channel + "=" + message);
        };
        conn->Start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Connected() {
        conn->Stop();
        work.reset();
        for (auto& t : threads) t.join();
    }

    Reply run(std::vector<std::string> args) {
        std::promise<Reply> p;
        auto f = p.get_future();
        conn->Command(std::move(args), [&p](Reply r) { p.set_value(std::move(r)); });
        return f.get();
    }
    size_t downCount() {
        std::lock_guard lock(mu);
        return downs.size();
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mu);
        return messages;
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<RedisConnection> conn;
    std::atomic<int> ups{0};
    std::mutex mu;
    std::vector<std::string> downs;
    std::vector<std::string> messages;
    std::vector<std::thread> threads;
};

TEST(RedisConnection, CommandsRepliesAndOrder) {
    RedisServer redis;
    // Outlives c: the connection's threads may still be inside a post to it
    // when its run() returns.
    asio::io_context other;
    Connected c(redis);
    ASSERT_TRUE(WaitUntil([&] { return c.conn->Up(); }));
    EXPECT_EQ(c.run({"SET", "k", std::string("a\0b", 3)}).text, "OK");
    Reply got = c.run({"GET", "k"});
    EXPECT_EQ(got.type, Reply::Type::String);
    EXPECT_EQ(got.text, std::string("a\0b", 3));
    EXPECT_EQ(c.run({"GET", "missing"}).type, Reply::Type::Nil);
    Reply wrong = c.run({"INCR", "k"});
    EXPECT_FALSE(wrong.Ok());
    EXPECT_NE(wrong.text.find("ERR"), std::string::npos);

    // Commands sent one after the other from one thread keep their order.
    for (int i = 0; i < 500; ++i) c.conn->Command({"RPUSH", "list", std::to_string(i)}, [](Reply) {});
    Reply list = c.run({"LRANGE", "list", "0", "-1"});
    ASSERT_EQ(list.elements.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(list.elements[i].text, std::to_string(i));

    // A coroutine gets its reply on its own executor.
    auto future = asio::co_spawn(other, c.conn->Run({"LLEN", "list"}), asio::use_future);
    other.run();
    EXPECT_EQ(future.get().integer, 500);
}

TEST(RedisConnection, SubscriptionsDeliverMessages) {
    RedisServer redis;
    Connected pub(redis), sub(redis);
    ASSERT_TRUE(WaitUntil([&] { return pub.conn->Up() && sub.conn->Up(); }));
    std::promise<bool> confirmed;
    sub.conn->Subscribe("ch1", [&](bool ok) { confirmed.set_value(ok); });
    ASSERT_TRUE(confirmed.get_future().get());
    for (int i = 0; i < 50; ++i) pub.conn->Command({"PUBLISH", "ch1", std::to_string(i)}, [](Reply) {});
    ASSERT_TRUE(WaitUntil([&] { return sub.received().size() == 50; }));
    auto got = sub.received();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "ch1=" + std::to_string(i));
    sub.conn->Unsubscribe("ch1");
    ASSERT_TRUE(WaitUntil([&] { return pub.run({"PUBSUB", "NUMSUB", "ch1"}).elements.at(1).integer == 0; }));
}

// Redis going away is reported once, however many reconnection attempts fail;
// commands fail at once meanwhile; the connection comes back by itself.
TEST(RedisConnection, LossIsReportedOnceAndTheConnectionReturns) {
    RedisServer redis;
    Connected c(redis);
    ASSERT_TRUE(WaitUntil([&] { return c.ups == 1; }));
    redis.Stop();
    ASSERT_TRUE(WaitUntil([&] { return c.downCount() == 1; }));
    EXPECT_FALSE(c.conn->Up());
    Reply down = c.run({"PING"});
    EXPECT_FALSE(down.Ok());
    std::this_thread::sleep_for(300ms);  // several reconnect attempts fail meanwhile
    EXPECT_EQ(c.downCount(), 1u);
    EXPECT_EQ(c.conn->Losses(), 1u);
    ASSERT_TRUE(redis.Start());
    ASSERT_TRUE(WaitUntil([&] { return c.ups == 2; }));
    EXPECT_EQ(c.run({"PING"}).text, "PONG");
    EXPECT_EQ(c.downCount(), 1u);
}

TEST(RedisConnection, PasswordIsSentAndARefusalNeverConnects) {
    RedisServer redis("s3cret-pw");
    Connected good(redis, "s3cret-pw");
    ASSERT_TRUE(WaitUntil([&] { return good.conn->Up(); }));
    EXPECT_EQ(good.run({"PING"}).text, "PONG");

    Connected bad(redis, "wrong");
    ASSERT_TRUE(WaitUntil([&] { return bad.downCount() >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(bad.conn->Up());
    EXPECT_EQ(bad.ups, 0);
    std::lock_guard lock(bad.mu);
    EXPECT_NE(bad.downs.front().find("AUTH refused"), std::string::npos) << bad.downs.front();
    for (const auto& d : bad.downs) EXPECT_EQ(d.find("wrong"), std::string::npos) << d;
}

// A paused Redis (SIGSTOP) keeps TCP up and answers nothing: a command fails
// by the deadline and the connection counts as lost; a connection attempt,
// which the kernel accepts, is given up by its own deadline. Both come back
// when Redis resumes.
TEST(RedisConnection, PausedRedisIsNoticedByTheDeadline) {
    RedisServer redis;
    Connected up(redis);
    ASSERT_TRUE(WaitUntil([&] { return up.conn->Up(); }));
    ASSERT_EQ(::kill(redis.Pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    auto reply = std::make_shared<std::promise<Reply>>();  // may be answered after a failed check
    auto answered = reply->get_future();
    up.conn->Command({"PING"}, [reply](Reply r) { reply->set_value(std::move(r)); });
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "no deadline: the command waits forever";
    const auto waited = std::chrono::steady_clock::now() - start;
    Reply late = answered.get();  // the default deadline: 2 s
    EXPECT_FALSE(late.Ok());
    EXPECT_NE(late.text.find("no answer within 2 s"), std::string::npos) << late.text;
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(up.conn->Figures().overdue.Value(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return up.downCount() == 1; }));

    Connected fresh(redis);
    ASSERT_TRUE(WaitUntil([&] { return fresh.downCount() == 1; }, 5s));
    {
        std::lock_guard lock(fresh.mu);
        EXPECT_NE(fresh.downs.front().find("connect timeout"), std::string::npos) << fresh.downs.front();
    }
    ASSERT_EQ(::kill(redis.Pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitUntil([&] { return up.ups == 2 && fresh.ups == 1; }));
    EXPECT_EQ(up.run({"PING"}).text, "PONG");
}

// Many threads send at once; every caller gets its own reply exactly once.
// An answer past kMaxAnswerBytes ends the connection instead of growing in
// memory; the connection comes back and serves smaller answers.
TEST(RedisConnection, OverlongAnswerEndsTheConnection) {
    RedisServer redis;
    Connected up(redis, {}, 30s);  // the bound, not the deadline, ends the read
    ASSERT_TRUE(WaitUntil([&] { return up.conn->Up(); }));
    EXPECT_EQ(up.run({"SET", "big", std::string(kMaxAnswerBytes + 65536, 'x')}).text, "OK");
    Reply big = up.run({"GET", "big"});
    EXPECT_FALSE(big.Ok());
    EXPECT_NE(big.text.find("an answer over 8 MiB"), std::string::npos) << big.text.substr(0, 200);
    ASSERT_TRUE(WaitUntil([&] { return up.downCount() == 1 && up.ups == 2; }));
    EXPECT_EQ(up.run({"STRLEN", "big"}).integer, static_cast<long long>(kMaxAnswerBytes + 65536));
}

TEST(RedisConnection, CommandsFromManyThreads) {
    RedisServer redis;
    Connected c(redis);
    ASSERT_TRUE(WaitUntil([&] { return c.conn->Up(); }));
    constexpr int kThreads = 6, kEach = 300;
    std::mutex mu;
    std::set<long long> seen;
    std::atomic<int> replies{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                c.conn->Command({"INCR", "n"}, [&](Reply r) {
                    std::lock_guard lock(mu);
                    seen.insert(r.integer);
                    replies.fetch_add(1);
                });
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(WaitUntil([&] { return replies == kThreads * kEach; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
}

}  // namespace
}  // namespace brindle::cluster
