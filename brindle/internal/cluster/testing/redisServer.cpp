#include "brindle/internal/cluster/testing/redisServer.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <utility>
#include <thread>

extern char** environ;

namespace brindle::cluster::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The kernel's range of ports for outgoing connections, [low, high].
std::pair<int, int> ephemeralRange() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    in >> low >> high;
    return {low, high};
}

// Whether a listener on every address (IPv6 with IPv4 mapped in, as the server
// binds) could take the port now.
bool bindable(uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port from the kernel's own choice (its ephemeral range).
uint16_t anyFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// Chosen below the ephemeral range: a port the kernel hands out for outgoing
// connections could be taken by a test running alongside (thousands of client
// sockets) between this choice and the server's bind.
uint16_t FreePort() {
    const int top = ephemeralRange().first - 1;
    const int bottom = std::max(1024, top - 12'000);
    if (top - bottom < 1'000) return anyFreePort();
    static std::mutex mu;  // the generator, for fixtures started from several threads
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard lock(mu);
    std::uniform_int_distribution<int> pick(bottom, top);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(rng));
        if (bindable(port)) return port;
    }
    return anyFreePort();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

RedisServer::RedisServer(std::string password) : password_(std::move(password)), port_(FreePort()) {
    dir_ = fs::temp_directory_path() / ("brindle-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    fs::create_directories(dir_);
    Start();
}

RedisServer::~RedisServer() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string RedisServer::Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

bool RedisServer::Start() {
    if (pid_ > 0) return true;
    std::vector<std::string> argv{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no", "--dir", dir_.string(),
                                  "--logfile", (dir_ / "redis.log").string()};
    if (!password_.empty()) {
        argv.push_back("--requirepass");
        argv.push_back(password_);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, cargv.data(), environ) != 0) return false;
    pid_ = pid;
    return WaitUntil([&] { return Cli({"PING"}) == "PONG"; });
}

void RedisServer::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a server a test left paused ends too
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
    std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_);
    if (!password_.empty()) command += " --no-auth-warning -a '" + password_ + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace brindle::cluster::testing
