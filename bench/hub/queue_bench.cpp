// Queuing one notice to 1,000 live sessions: the fan-out step of a module that
// tells a meeting's attendees something. The notice is serialised once and the
// same buffer is queued on every session.
#include <sys/resource.h>

#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"

using namespace brindle;
using namespace brindle::integratedServer;

namespace {

constexpr int kSessions = 1000;

struct Fixture {
    std::unique_ptr<testing::TestServer> server;
    std::vector<std::unique_ptr<testing::WsClient>> clients;
    // Released before the server goes.
    std::mutex mu;  // guards sessions; written by the connects
    std::vector<SessionPtr> sessions;

    Fixture() {
        auto [s, err] = testing::TestServer::Start({.prepare = [this](IntegratedServer& srv) {
            srv.hub.onConnect = [this](SessionPtr session) -> boost::asio::awaitable<void> {
                std::lock_guard lock(mu);
                sessions.push_back(std::move(session));
                co_return;
            };
            srv.hub.onMessage = [](SessionPtr, std::string) -> boost::asio::awaitable<void> { co_return; };
            srv.hub.onDisconnect = [](SessionPtr) -> boost::asio::awaitable<void> { co_return; };
        }});
        if (err) throw std::runtime_error(err.Text());
        server = std::move(s);
        for (int i = 0; i < kSessions; ++i) {
            auto [c, cerr] = testing::WsClient::Connect(server->Port());
            if (cerr) throw std::runtime_error(cerr.Text());
            clients.push_back(std::move(c));
        }
        while (true) {
            std::lock_guard lock(mu);
            if (sessions.size() == kSessions) break;
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_QueueNoticeTo1000Sessions(benchmark::State& state) {
    auto& f = fixture();
    const auto notice = types::MakeMessage(R"({"payload":{"x":0.25,"y":0.75},"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION"})");
    uint64_t dropsBefore = f.server->Server().hub.Drops();
    for (auto _ : state) {
        for (auto& s : f.sessions) benchmark::DoNotOptimize(s->Write(notice));
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
    state.counters["drops"] = static_cast<double>(f.server->Server().hub.Drops() - dropsBefore);
}
// Few iterations: the receivers do not read, so the kernel buffers must hold what is sent.
BENCHMARK(BM_QueueNoticeTo1000Sessions)->Iterations(500)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
