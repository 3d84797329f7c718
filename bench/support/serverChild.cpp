/*
 * Runs the server in a forked child and measures it through /proc, so that the tool's own memory
 * and CPU time stay out of the child's figures. A tool calls ForkServer, waits with WaitForPort
 * until the child listens, samples it by pid and ends it with StopChild, which also reaps it. The
 * /proc readers open their entries afresh on each call and keep no state.
 */
#include "serverChild.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "brindle/pkg/config/config.hpp"

namespace brindle::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

pid_t ForkServer(ChildServer spec) {
    pid_t pid = fork();
    // The parent leaves here, with -1 too when fork failed; the child goes on and ends in _exit.
    if (pid != 0) return pid;
    for (const auto& [key, value] : spec.config) config::Set(key, value);
    auto server = integratedServer::New(spec.hub);
    if (spec.prepare) spec.prepare(*server);
    Error err = server->Run();
    std::fprintf(stderr, "server: %s\n", err.Text().c_str());
    // _exit skips the exit handlers and the buffered output copied from the parent.
    _exit(1);
}

void StopChild(pid_t pid) {
    // kill takes 0 as the caller's process group and -1 as every process it may signal, so a
    // failed fork must stop here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

uint16_t FreePort() {
    asio::io_context io;
    // Port 0 lets the system choose; the port is given up when the acceptor goes at return.
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool WaitForPort(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        asio::io_context io;
        tcp::socket sock(io);
        boost::system::error_code ec;
        sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

long RssKiB(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        // stol skips the blanks before the number and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

long OpenFds(pid_t pid) {
    DIR* dir = opendir(fmt::format("/proc/{}/fd", pid).c_str());
    if (dir == nullptr) return -1;
    long n = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

std::vector<int> ParseCpuList(const std::string& text) {
    std::vector<int> cpus;
    std::stringstream in(text);
    for (std::string range; std::getline(in, range, ',');) {
        int first = 0, last = 0;
        char dash = 0;
        std::stringstream r(range);
        if (!(r >> first)) return {};
        last = first;
        // After a lone number nothing is left to read, so last stays equal to first; "3-" and "3x"
        // empty the result.
        if (r >> dash && (dash != '-' || !(r >> last))) return {};
        if (first < 0 || last < first) return {};
        for (int c = first; c <= last; ++c) cpus.push_back(c);
    }
    return cpus;
}

bool PinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool PinProcess(pid_t pid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    std::error_code ec;
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        // The call stands before "&& all", so a failure on one thread does not keep the others
        // from being pinned.
        all = sched_setaffinity(tid, sizeof set, &set) == 0 && all;
    }
    return !ec && all;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

double CpuSeconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields that follow it are counted from its ')'.
    std::stringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    // The kernel counts in clock ticks: 250 of them at 100 a second are 2.5 s.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace brindle::bench
