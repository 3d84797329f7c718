// One sender's messages reaching 1,000 receivers over loopback.
//
// The server runs in a child process so that its memory can be read apart from
// the clients': the child relays every message from the sender (the connection
// offering "sender") to all other connections, the way a module's notice goes
// to a meeting. The parent connects the receivers, then the sender, and sends
// in batches that stay below the queue bound, waiting until each batch has
// reached every receiver. Printed: messages delivered per second, the server's
// resident memory per connection, its peak, and the drop count.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brindle/internal/websocket/pch.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace brindle;
using namespace brindle::integratedServer;

namespace {

constexpr int kReceivers = 1000;
constexpr int kBatches = 50;
constexpr int kBatch = 100;  // below the queue bound of 256

long statusKiB(pid_t pid, const char* field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    }
    return -1;
}

// The server: relays the sender's messages to everyone else; reports drops on request.
[[noreturn]] void runServer(int portPipe) {
    std::mutex mu;  // guards receivers; written by connects and disconnects
    std::vector<std::weak_ptr<Session>> receivers;
    IntegratedServer* self = nullptr;
    auto [server, err] = testing::TestServer::Start({.prepare = [&](IntegratedServer& srv) {
        self = &srv;
        srv.hub.onConnect = [&](SessionPtr s) -> asio::awaitable<void> {
            if (s->Header("Sec-WebSocket-Protocol") != "sender") {
                std::lock_guard lock(mu);
                receivers.push_back(s);
            }
            co_return;
        };
        srv.hub.onMessage = [&](SessionPtr s, std::string text) -> asio::awaitable<void> {
            if (text == "drops?") {
                s->Write(std::to_string(self->hub.Drops()));
                co_return;
            }
            auto notice = types::MakeMessage(std::move(text));
            std::vector<std::weak_ptr<Session>> targets;
            {
                std::lock_guard lock(mu);
                targets = receivers;
            }
            for (auto& w : targets) {
                if (auto r = w.lock()) r->Write(notice);
            }
            co_return;
        };
        srv.hub.onDisconnect = [](SessionPtr) -> asio::awaitable<void> { co_return; };
    }});
    if (err) {
        fmt::print(stderr, "server: {}\n", err.Text());
        _exit(1);
    }
    uint16_t port = server->Port();
    if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();
}

struct Receivers {
    asio::io_context ioc;
    std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> streams;
    std::vector<beast::flat_buffer> buffers;
    std::atomic<uint64_t> delivered{0};

    void readLoop(size_t i) {
        streams[i]->async_read(buffers[i], [this, i](beast::error_code ec, size_t) {
            if (ec) return;
            buffers[i].clear();
            delivered.fetch_add(1, std::memory_order_relaxed);
            readLoop(i);
        });
    }
};

}  // namespace

int main() {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        runServer(fds[1]);
    }
    close(fds[1]);
    uint16_t port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
    long baseKiB = statusKiB(child, "VmRSS:");

    Receivers rx;
    rx.buffers.resize(kReceivers);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < kReceivers; ++i) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(rx.ioc);
        ws->next_layer().connect(ep);
        ws->handshake(fmt::format("127.0.0.1:{}", port), "/vode");
        rx.streams.push_back(std::move(ws));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long connectedKiB = statusKiB(child, "VmRSS:");
    for (int i = 0; i < kReceivers; ++i) rx.readLoop(i);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { rx.ioc.run(); });

    auto [sender, serr] = testing::WsClient::Connect(port, {.protocols = {"sender"}});
    if (serr) {
        fmt::print(stderr, "sender: {}\n", serr.Text());
        kill(child, SIGKILL);
        return 1;
    }
    const std::string payload =
        R"({"payload":{"x":0.25,"y":0.75},"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION"})";
    auto start = std::chrono::steady_clock::now();
    int batches = 0;
    std::string stopped;  // why the run ended early
    while (batches < kBatches && stopped.empty()) {
        for (int m = 0; m < kBatch; ++m) sender->SendText(payload);
        ++batches;
        const uint64_t want = uint64_t(batches) * kBatch * kReceivers;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rx.delivered.load() < want && stopped.empty()) {
            // Waiting in a read lets the sender answer the server's pings: a run
            // longer than the pong deadline would otherwise lose the sender.
            auto r = sender->Receive(std::chrono::milliseconds(1));
            if (r.kind != testing::Received::Kind::Timeout) stopped = "the sender's connection ended";
            if (std::chrono::steady_clock::now() >= deadline) stopped = "the receivers did not get it in time";
        }
    }
    if (!stopped.empty()) fmt::print("stopped after batch {}: {}\n", batches, stopped);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender->SendText("drops?");
    auto drops = sender->Receive(std::chrono::seconds(5));
    long peakKiB = statusKiB(child, "VmHWM:");

    uint64_t delivered = rx.delivered.load();
    fmt::print("receivers: {}, messages sent: {}, delivered: {} of {}, drops: {}\n", kReceivers, batches * kBatch,
               delivered, uint64_t(batches) * kBatch * kReceivers, drops.data);
    fmt::print("delivered per second: {:.0f} ({:.3f} s)\n", delivered / seconds, seconds);
    fmt::print("server RSS: {} KiB before, {} KiB with {} connections: {:.1f} KiB per connection; peak {} KiB\n",
               baseKiB, connectedKiB, kReceivers, double(connectedKiB - baseKiB) / kReceivers, peakKiB);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::fflush(stdout);
    std::_Exit(0);
}
