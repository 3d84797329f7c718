// Queuing one notice to 1,000 live sessions: the fan-out step of a module that
// tells a meeting's attendees something. The notice is serialised once and the
// same buffer is queued on every session.
//
// The sessions are live: each has a loopback client that reads everything it is
// sent, and the server's writers drain the queues while the notice is being
// queued. After each round the timing pauses until every client has received
// the round's notice, so each round finds the queues empty, as a meeting does
// between notices. "drops" counts notices a full or closed queue refused; it
// stays 0 unless the clients fall behind.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "brindle/internal/websocket/pch.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace brindle;
using namespace brindle::integratedServer;

namespace {

constexpr int kSessions = 1000;
constexpr auto kDrainLimit = std::chrono::seconds(30);

// Server and client ends of 1,000 connections live in this process.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The clients: one read loop per connection on a small pool of threads.
class Readers {
public:
    explicit Readers(uint16_t port) : buffers_(kSessions) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        for (int i = 0; i < kSessions; ++i) {
            auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
            ws->next_layer().connect(ep);
            ws->handshake(fmt::format("127.0.0.1:{}", port), "/vode");
            streams_.push_back(std::move(ws));
        }
        for (size_t i = 0; i < streams_.size(); ++i) readLoop(i);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Readers() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    uint64_t Received() const { return received_.load(); }

    // Waits until `count` messages have arrived in all; false when they did not in time.
    bool WaitFor(uint64_t count) {
        std::unique_lock lock(mu_);
        target_.store(count);
        return arrived_.wait_for(lock, kDrainLimit, [&] { return received_.load() >= count; });
    }

private:
    void readLoop(size_t i) {
        streams_[i]->async_read(buffers_[i], [this, i](beast::error_code ec, size_t) {
            if (ec) return;
            buffers_[i].clear();
            if (received_.fetch_add(1) + 1 == target_.load()) {
                std::lock_guard lock(mu_);
                arrived_.notify_one();
            }
            readLoop(i);
        });
    }

    asio::io_context ioc_;
    std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> streams_;
    std::vector<beast::flat_buffer> buffers_;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> target_{0};
    std::mutex mu_;  // pairs with arrived_; taken by the waiter and by the reader that completes a round
    std::condition_variable arrived_;
};

struct Fixture {
    std::unique_ptr<testing::TestServer> server;
    std::mutex mu;  // guards sessions; written by the connects
    std::vector<SessionPtr> sessions;
    std::unique_ptr<Readers> readers;

    Fixture() {
        raiseDescriptorLimit();
        auto [s, err] = testing::TestServer::Start({.prepare = [this](IntegratedServer& srv) {
            srv.hub.onConnect = [this](SessionPtr session) -> asio::awaitable<void> {
                std::lock_guard lock(mu);
                sessions.push_back(std::move(session));
                co_return;
            };
            srv.hub.onMessage = [](SessionPtr, std::string) -> asio::awaitable<void> { co_return; };
            srv.hub.onDisconnect = [](SessionPtr) -> asio::awaitable<void> { co_return; };
        }});
        if (err) throw std::runtime_error(err.Text());
        server = std::move(s);
        readers = std::make_unique<Readers>(server->Port());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (sessions.size() == kSessions) break;
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the sessions did not open");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The clients go first, then the sessions, then the server.
    ~Fixture() {
        readers.reset();
        sessions.clear();
        server.reset();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_QueueNoticeTo1000Sessions(benchmark::State& state) {
    auto& f = fixture();
    const auto notice = types::MakeMessage(
        R"({"payload":{"x":0.25,"y":0.75},"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION"})");
    const uint64_t dropsBefore = f.server->Server().hub.Drops();
    uint64_t expected = f.readers->Received();
    for (auto _ : state) {
        int queued = 0;
        for (auto& s : f.sessions) queued += s->Write(notice) == types::WriteResult::Queued;
        state.PauseTiming();
        expected += queued;
        bool drained = f.readers->WaitFor(expected);
        state.ResumeTiming();
        if (!drained) {
            state.SkipWithError("the clients stopped receiving");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
    state.counters["drops"] = static_cast<double>(f.server->Server().hub.Drops() - dropsBefore);
}
BENCHMARK(BM_QueueNoticeTo1000Sessions)->Iterations(500)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
