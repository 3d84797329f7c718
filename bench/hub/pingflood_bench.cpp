// Clients that flood the server with pings and never read, over loopback.
//
// The server runs in a child process (bench/support) with hub handlers that do
// nothing, like connections that have identified themselves: only the
// transport's own bounds can end them. Each client upgrades on /vode, then
// writes masked pings as fast as the server takes them and reads nothing, so
// every pong the server answers with has to wait. Printed: the pings the
// server took, its resident memory before, at its peak and per connection, and
// when it ended the connections. The run stops early once the server's memory
// passes a ceiling, so that a server without a bound does not take the machine.
//
//   hub_pingflood_bench [connections=8] [seconds=6] [payload bytes=16] [ceiling MiB=1024]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brindle/internal/websocket/pch.hpp"
#include "serverChild.hpp"

using namespace brindle;
using namespace brindle::integratedServer;
using Clock = std::chrono::steady_clock;

namespace {

// A client ping: masked with a zero key, so the payload stands as written.
std::string pingFrame(size_t payload) {
    std::string f{'\x89', static_cast<char>(0x80 | payload)};
    f.append(4, '\0');
    f.append(payload, 'p');
    return f;
}

// Connected and upgraded on /vode, or -1.
int upgraded(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const std::string upgrade =
        "GET /vode HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return -1;
    // The answer only, byte by byte: the pongs that follow are never read.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    timeval bound{0, 100'000};  // a send that waits longer lets the loop look at the clock
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return fd;
}

struct flooder {
    int fd = -1;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> ended{false};  // the server closed the connection
};

// The stream is `burst` repeated: a partial send goes on where it stopped.
void flood(flooder& f, const std::string& burst, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const size_t at = f.bytes.load() % burst.size();
        const ssize_t n = ::send(f.fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            f.bytes += static_cast<uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            f.ended = true;
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 8;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 6;
    const size_t payload = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 16;
    const long ceilingKiB = (argc > 4 ? std::atol(argv[4]) : 1024) * 1024;
    if (connections < 1 || seconds < 1 || payload > 125) {
        fmt::print(stderr, "usage: hub_pingflood_bench [connections] [seconds] [payload bytes <= 125] [ceiling MiB]\n");
        return 2;
    }

    const uint16_t port = bench::FreePort();
    const pid_t child = bench::ForkServer(
        {.config = {{"nodePort", std::to_string(port)}}, .prepare = [](IntegratedServer& srv) {
             srv.hub.onConnect = [](SessionPtr) -> boost::asio::awaitable<void> { co_return; };
             srv.hub.onDisconnect = [](SessionPtr) -> boost::asio::awaitable<void> { co_return; };
             srv.hub.onMessage = [](SessionPtr, std::string) -> boost::asio::awaitable<void> { co_return; };
         }});
    if (child <= 0 || !bench::WaitForPort(port)) {
        fmt::print(stderr, "the server did not start\n");
        return 1;
    }
    const long baseKiB = bench::RssKiB(child);

    std::vector<flooder> flooders(static_cast<size_t>(connections));
    for (auto& f : flooders) {
        f.fd = upgraded(port);
        if (f.fd < 0) {
            fmt::print(stderr, "no upgrade\n");
            bench::StopChild(child);
            return 1;
        }
    }
    const long connectedKiB = bench::RssKiB(child);

    std::string burst;
    const std::string ping = pingFrame(payload);
    while (burst.size() < 64 * 1024) burst += ping;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& f : flooders) threads.emplace_back([&f, &burst, &stop] { flood(f, burst, stop); });

    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    long peakKiB = connectedKiB;
    std::string stopped;
    double allEndedAt = -1;
    while (Clock::now() < until && stopped.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long rss = bench::RssKiB(child);
        peakKiB = std::max(peakKiB, rss);
        if (rss > ceilingKiB) stopped = fmt::format("server RSS passed {} MiB", ceilingKiB / 1024);
        bool allEnded = true;
        for (auto& f : flooders) allEnded = allEnded && f.ended.load();
        if (allEnded && allEndedAt < 0) allEndedAt = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : threads) t.join();
    const long endKiB = bench::RssKiB(child);

    uint64_t bytes = 0;
    int ended = 0;
    for (auto& f : flooders) {
        bytes += f.bytes.load();
        ended += f.ended.load() ? 1 : 0;
        ::close(f.fd);
    }
    const uint64_t pings = bytes / ping.size();
    fmt::print("connections: {}, ping payload: {} bytes, ran {:.1f} s{}\n", connections, payload, took,
               stopped.empty() ? "" : " (stopped: " + stopped + ")");
    fmt::print("pings the server took: {} ({:.0f} per second per connection)\n", pings, pings / took / connections);
    fmt::print("connections the server ended: {} of {}{}\n", ended, connections,
               allEndedAt < 0 ? "" : fmt::format(" (all by {:.1f} s)", allEndedAt));
    fmt::print("server RSS: {} KiB idle, {} KiB connected, peak {} KiB, {} KiB at the end; "
               "peak growth per connection {:.1f} KiB\n",
               baseKiB, connectedKiB, peakKiB, endKiB, double(peakKiB - connectedKiB) / connections);
    bench::StopChild(child);
    return 0;
}
