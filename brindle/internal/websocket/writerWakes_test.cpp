/*
 * Checks in which order writers woken through writerWakes run, by having them log their names. The
 * fixture's wake() queues a writer on one io_context; in the first two tests nothing runs until
 * io.run(), while the last runs the context in its own thread as four others wake writers.
 */
#include "brindle/internal/websocket/writerWakes.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace brindle::integratedServer {
namespace {

namespace asio = boost::asio;
constexpr size_t kTurn = writerWakes::kTurn;

// Writes its name into the log each time it runs; it asks for `again` more
// turns, the way a connection whose queue filled during its write does.
class loggingWriter final : public wakeable {
public:
    loggingWriter(std::string name, std::vector<std::string>& log, asio::any_io_executor exec, int again = 0)
        : name_(std::move(name)), log_(log), exec_(std::move(exec)), again_(again) {}

    void Woken(std::shared_ptr<wakeable> self) override {
        log_.push_back(name_);
        // The count is tested before it drops, so again = 2 gives three runs in all.
        if (again_-- > 0) writerWakes::of(exec_).Wake(std::move(self), exec_);
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
    asio::any_io_executor exec_;
    int again_;
};

struct WriterWakesTest : ::testing::Test {
    asio::io_context io{1};
    // Built from io, so it must stay declared after it: members are initialised in that order.
    asio::any_io_executor exec = io.get_executor();
    std::vector<std::string> log;

    void wake(const std::string& name, int again = 0) {
        writerWakes::of(exec).Wake(std::make_shared<loggingWriter>(name, log, exec, again), exec);
    }
};

TEST_F(WriterWakesTest, HandlersQueuedMeanwhileRunBetweenTurns) {
    const size_t writers = 2 * kTurn + 5;
    for (size_t i = 0; i < writers; ++i) wake("w" + std::to_string(i));
    asio::post(io, [&] { log.push_back("read"); });  // a read completion, behind the round
    io.run();

    ASSERT_EQ(log.size(), writers + 1);
    std::vector<std::string> expected;
    // The first kTurn writers run, then the read, then the other kTurn + 5 without a gap, as no
    // other handler waits.
    for (size_t i = 0; i < writers; ++i) {
        expected.push_back("w" + std::to_string(i));
        if (i + 1 == kTurn) expected.push_back("read");
    }
    EXPECT_EQ(log, expected);
}

TEST_F(WriterWakesTest, AWriterWokenAgainWaitsBehindThoseAlreadyWoken) {
    wake("a", 2);
    wake("b");
    wake("c", 1);
    io.run();
    // a asks again behind c, leaving b, c, a; c then asks behind a; a asks a last time behind c.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "a", "c", "a"}));
}

TEST_F(WriterWakesTest, WakesFromOtherThreadsAreNeitherLostNorRepeated) {
    constexpr int kThreads = 4, kEach = 500;
    // Keeps run() from returning while the queue is empty. It is released once the wakers are
    // joined, and joining runner makes the log readable here without a lock.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::vector<std::thread> wakers;
    std::vector<std::vector<std::string>> names(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        wakers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) wake(std::to_string(t) + "." + std::to_string(i));
        });
    }
    for (auto& w : wakers) w.join();
    guard.reset();
    runner.join();

    ASSERT_EQ(log.size(), size_t{kThreads * kEach});
    // Each thread's writers ran once each, in the order that thread woke them.
    std::vector<int> nextOf(kThreads, 0);
    for (const auto& name : log) {
        const int t = std::stoi(name.substr(0, name.find('.')));
        EXPECT_EQ(name, std::to_string(t) + "." + std::to_string(nextOf[t]++));
    }
}

}  // namespace
}  // namespace brindle::integratedServer
