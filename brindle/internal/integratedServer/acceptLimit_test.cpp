// A listener whose process has no descriptor left: the accept fails, one line on
// the "error" logger says so, the loop waits instead of spinning, and the queued
// peer is served once descriptors are back. The server runs in a forked child
// whose descriptor table is full; the test process keeps its own descriptors for
// the client and for reading the log. This file holds this one test so that the
// process has no other threads when it forks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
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

// What the child tells the parent, and the parent the child, one byte each.
constexpr char kFailing = 'F';  // the listener has failed to accept several times
constexpr char kRelease = 'R';  // give the descriptors back
constexpr char kDone = 'D';     // the parent has seen what it needed
constexpr uint64_t kFailuresBeforeRelease = 3;

bool writeByte(int fd, char c) { return ::write(fd, &c, 1) == 1; }

// A client socket: connecting needs no new descriptor on the server's side, the
// connection waits in the listen queue.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A request to an unknown path on a keep-alive connection.
bool askNothing(int fd) {
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Its whole answer, within `bound`.
bool answeredNothing(int fd, std::chrono::milliseconds bound) {
    std::string got;
    while (!got.ends_with("\r\n\r\n404 NotFound")) {
        char c = 0;
        if (!testing::ReadWithin(fd, &c, 1, bound)) return false;
        got += c;
    }
    return got.starts_with("HTTP/1.1 404 Not Found\r\n");
}

// The child: a server whose process then has no free descriptor until the
// parent says so. Ends the process; the exit status names the step that failed.
[[noreturn]] void serveWithFullTable(const fs::path& dir, bool logFileOpen, int toParent, int fromParent) {
    logger::ResetForTest();
    config::ResetForTest();
    if (logger::CreateLogger("error", dir.string(), "error.log", "day", "14")) ::_exit(10);
    if (logger::CreateLogger("info", dir.string(), "redudev.log", "day", "14")) ::_exit(10);
    if (logger::CreateLogger("http", dir.string(), "http.log", "day", "14")) ::_exit(10);
    // A process that has logged an error before keeps its log file open.
    if (logFileOpen) logger::Output("error", "an earlier error");
    auto [server, err] = testing::TestServer::Start({.prepare = [](IntegratedServer& s) { s.ioThreads = 2; }});
    if (err) ::_exit(11);
    // One request served (and logged) first. Besides, the sanitizer build checks the
    // dynamic type of objects, and the first check of a type probes memory through
    // a pipe, which a full table refuses: after this request, the accept loop meets
    // no type that it has not met before.
    // Its connection stays open, so that no descriptor comes free later.
    int warm = connectTo(server->Port());
    if (warm < 0 || !askNothing(warm) || !answeredNothing(warm, 10s)) ::_exit(19);
    // Fill the table under a limit low enough to fill quickly.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 1024);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(12);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    if (errno != EMFILE) ::_exit(13);
    uint16_t port = server->Port();
    if (::write(toParent, &port, sizeof port) != sizeof port) ::_exit(14);
    // The parent's peer is queued now; wait until accepting it has failed a few times.
    auto deadline = Clock::now() + 10s;
    while (server->Server().hub.AcceptFailures() < kFailuresBeforeRelease) {
        if (Clock::now() > deadline) ::_exit(15);
        std::this_thread::sleep_for(5ms);
    }
    if (!writeByte(toParent, kFailing)) ::_exit(16);
    char c = 0;
    if (!testing::ReadWithin(fromParent, &c, 1, 30s) || c != kRelease) ::_exit(17);
    for (int fd : fillers) ::close(fd);
    if (!testing::ReadWithin(fromParent, &c, 1, 30s) || c != kDone) ::_exit(18);
    ::_exit(0);
}

// The lines of the error log that tell of failed accepts.
std::vector<std::string> acceptLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("accept on port") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The count that a line gives.
uint64_t failuresIn(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\(failed accepts since the last report: (\d+)\)$)"))) return 0;
    return std::stoull(m[1].str());
}

TEST(AcceptLimit, OutOfDescriptorsIsToldOnceNeverSpinsAndServesWhenDescriptorsAreBack) {
    struct Case {
        std::string name;
        bool logFileOpen;  // whether the error log has a descriptor already
    };
    for (const Case& tc : std::vector<Case>{{"log file open", true}, {"log file not yet open", false}}) {
        SCOPED_TRACE(tc.name);
        fs::path dir = fs::temp_directory_path() / ("brindle-acceptlimit-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        int up[2], down[2];
        ASSERT_EQ(::pipe(up), 0);
        ASSERT_EQ(::pipe(down), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(up[0]);
            ::close(down[1]);
            serveWithFullTable(dir, tc.logFileOpen, up[1], down[0]);
        }
        ::close(up[1]);
        ::close(down[0]);

        uint16_t port = 0;
        ASSERT_TRUE(testing::ReadWithin(up[0], &port, sizeof port, 30s));
        int peer = connectTo(port);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(askNothing(peer));
        char c = 0;
        if (!testing::ReadWithin(up[0], &c, 1, 30s)) {
            int status = 0;
            ::waitpid(child, &status, 0);
            FAIL() << "the child ended with status " << WEXITSTATUS(status);
        }
        ASSERT_EQ(c, kFailing);
        const fs::path log = dir / "error.log";
        if (tc.logFileOpen) {
            // The first failure is told at once; the next ones wait for the period.
            auto lines = acceptLines(log);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
            EXPECT_EQ(failuresIn(lines[0]), 1u) << lines[0];
        } else {
            EXPECT_TRUE(acceptLines(log).empty());
        }

        ASSERT_TRUE(writeByte(down[1], kRelease));
        EXPECT_TRUE(answeredNothing(peer, 10s));
        ::close(peer);
        if (tc.logFileOpen) {
            EXPECT_EQ(acceptLines(log).size(), 1u);
        } else {
            // What could not be written then is told once the log file can be opened,
            // with every failure counted: a handful, not the thousands of a loop that
            // retries at once.
            std::vector<std::string> lines;
            for (auto deadline = Clock::now() + 5s; lines.empty() && Clock::now() < deadline; lines = acceptLines(log)) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_GE(failuresIn(lines[0]), kFailuresBeforeRelease) << lines[0];
            EXPECT_LT(failuresIn(lines[0]), 50u) << lines[0];
        }

        ASSERT_TRUE(writeByte(down[1], kDone));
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
