// A flood of idle connections against a server whose process has few
// descriptors: the monitoring port, the suite's HTTP calls and a login from
// another address are still answered, and error.log tells of the refusals once.
// The server runs in a forked child under a low limit on open files; the test
// process keeps its own descriptors for the flood. This file holds this one test
// so that the process has no other threads when it forks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr rlim_t kOpenFiles = 256;
constexpr size_t kReserve = 64;        // so maxConnections is 256 - 64 = 192
constexpr size_t kPerAddress = 50;
constexpr size_t kFloodPerAddress = kOpenFiles + 50;  // each alone would take every descriptor
constexpr const char* kSuiteHost = "127.0.0.3";  // the allow list, and the monitoring client

struct Ports {
    uint16_t main = 0;
    uint16_t monitor = 0;
};

// The status of the answer to `request` sent from `from`, or 0 when the
// connection closed or nothing came within `bound`. `body` gets what follows the header.
int statusOf(const char* from, uint16_t port, const std::string& request, std::string* body = nullptr,
             std::chrono::milliseconds bound = 10s) {
    int fd = testing::ConnectFrom(from, port);
    if (fd < 0) return 0;
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (char c = 0; !got.ends_with("\r\n\r\n") && testing::ReadWithin(fd, &c, 1, bound);) got += c;
        for (char c = 0; body != nullptr && testing::ReadWithin(fd, &c, 1, 500ms);) *body += c;
    }
    ::close(fd);
    if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

std::string upgrade(const std::string& path) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The child: a server under a low limit on open files, until the parent is done.
[[noreturn]] void serveUnderLowLimit(const fs::path& dir, int toParent, int fromParent) {
    logger::ResetForTest();
    config::ResetForTest();
    for (const char* name : {"error", "info", "http"}) {
        if (logger::CreateLogger(name, dir.string(), std::string(name == std::string("info") ? "redudev" : name) + ".log",
                                 "day", "14")) {
            ::_exit(10);
        }
    }
    logger::Output("error", "server starting");  // the error log holds its descriptor from here on
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = kOpenFiles;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(12);
    HubSettings hub;
    hub.descriptorReserve = kReserve;
    hub.maxUnidentifiedPerAddress = kPerAddress;
    auto [server, err] = testing::TestServer::Start(
        {.hub = hub,
         .config = {{"nodeAllowHosts", kSuiteHost},
                    {"monitorAllowHosts", kSuiteHost},
                    {"monitorListen", "127.0.0.1:0"}},
         .prepare = [](IntegratedServer& s) { s.ioThreads = 2; }});
    if (err) ::_exit(11);
    auto deadline = Clock::now() + 10s;
    while (server->Server().MonitorPort() == 0) {
        if (Clock::now() > deadline) ::_exit(13);
        ::usleep(5000);
    }
    Ports ports{server->Port(), server->Server().MonitorPort()};
    if (::write(toParent, &ports, sizeof ports) != sizeof ports) ::_exit(14);
    char c = 0;
    if (!testing::ReadWithin(fromParent, &c, 1, 120s)) ::_exit(15);
    ::_exit(0);
}

size_t linesWith(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

// The value of one sample line of /metrics.
double sampleOf(const std::string& metrics, const std::string& sample) {
    auto at = metrics.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + sample.size() + 2));
}

TEST(ConnectionLimits, AFloodLeavesTheMonitoringPortTheSuiteAndOtherAddressesServed) {
    struct Case {
        std::string name;
        std::vector<std::string> floodFrom;  // each opens kFloodPerAddress idle connections
        std::string refusal;                 // the reason counted in /metrics
        std::string line;                    // the one line error.log gets
        bool otherAddressServed;             // a login from another address is still taken
    };
    const std::vector<Case> cases{
        {"one address", {"127.0.0.1"}, "per_address",
         "127.0.0.1 has maxUnidentifiedPerAddress (50) connections not yet identified", true},
        // Together over maxConnections: the WebSocket side is full, the suite's calls and
        // the monitoring port are still answered.
        {"many addresses", {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5"}, "max_connections",
         "refused: maxConnections (192) reached", false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        fs::path dir = fs::temp_directory_path() / ("brindle-connlimits-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        int up[2], down[2];
        ASSERT_EQ(::pipe(up), 0);
        ASSERT_EQ(::pipe(down), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(up[0]);
            ::close(down[1]);
            serveUnderLowLimit(dir, up[1], down[0]);
        }
        ::close(up[1]);
        ::close(down[0]);
        Ports ports;
        ASSERT_TRUE(testing::ReadWithin(up[0], &ports, sizeof ports, 60s));

        std::vector<int> flood;
        for (const auto& from : tc.floodFrom) {
            for (size_t i = 0; i < kFloodPerAddress; ++i) {
                int fd = testing::ConnectFrom(from.c_str(), ports.main);
                if (fd >= 0) flood.push_back(fd);
            }
        }
        EXPECT_EQ(flood.size(), tc.floodFrom.size() * kFloodPerAddress);

        EXPECT_EQ(statusOf(kSuiteHost, ports.monitor, get("/healthz")), 200);
        // The suite's API: answered (whatever the answer to an empty call), not cut off.
        EXPECT_NE(statusOf(kSuiteHost, ports.main, "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"), 0);
        EXPECT_EQ(statusOf("127.0.0.2", ports.main, upgrade("/vode")), tc.otherAddressServed ? 101 : 0);
        if (!tc.otherAddressServed) {
            // Admitted into the reserve, the suite's host gets HTTP but no WebSocket.
            EXPECT_EQ(statusOf(kSuiteHost, ports.main, upgrade("/vode")), 503);
        }
        std::string metrics;
        ASSERT_EQ(statusOf(kSuiteHost, ports.monitor, get("/metrics"), &metrics), 200);
        EXPECT_GT(sampleOf(metrics, "brindle_connections_refused_total{reason=\"" + tc.refusal + "\"}"), 0) << metrics;
        EXPECT_EQ(sampleOf(metrics, "brindle_max_connections"), 192) << metrics;
        EXPECT_EQ(linesWith(dir / "error.log", tc.line), 1u);

        for (int fd : flood) ::close(fd);
        ASSERT_EQ(::write(down[1], "D", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        ::close(up[0]);
        ::close(down[1]);
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace brindle::integratedServer
