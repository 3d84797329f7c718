#pragma once

// What the loopback benches share: CPU lists, pinning, thread CPU time,
// connected pairs over 127.0.0.1 and an epoll read loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace loopback {

[[noreturn]] inline void fail(const char* tool, const char* what) {
    std::fprintf(stderr, "%s: %s: %s\n", tool, what, std::strerror(errno));
    std::exit(1);
}

// "0-3,6" -> {0,1,2,3,6}
inline std::vector<int> parseList(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = std::string(text.substr(0, comma));
        auto dash = item.find('-');
        int from = std::atoi(item.c_str());
        int to = dash == std::string::npos ? from : std::atoi(item.c_str() + dash + 1);
        for (int i = from; i <= to; ++i) out.push_back(i);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return out;
}

// Walks a command line of options, some followed by a value; a missing value or
// an unknown option ends the tool with status 2.
class Args {
public:
    Args(const char* tool, int argc, char** argv) : tool_(tool), argc_(argc), argv_(argv) {}

    // The next option, or false at the end.
    bool Next(std::string_view& option) {
        if (++i_ >= argc_) return false;
        option = argv_[i_];
        return true;
    }
    // The value after the current option.
    std::string_view Value() {
        if (i_ + 1 >= argc_) {
            std::fprintf(stderr, "%s: %s needs a value\n", tool_, argv_[i_]);
            std::exit(2);
        }
        return argv_[++i_];
    }
    [[noreturn]] void Unknown() const {
        std::fprintf(stderr, "%s: unknown option %s\n", tool_, argv_[i_]);
        std::exit(2);
    }

private:
    const char* tool_;
    int argc_;
    char** argv_;
    int i_ = 0;
};

// Thread `index` of a group runs on the group's CPUs in turn (anywhere if none are given).
inline void pin(const std::vector<int>& cpus, int index) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[index % cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A listening socket on 127.0.0.1 and an ephemeral port.
struct Listener {
    int fd = -1;
    sockaddr_in addr{};

    explicit Listener(const char* tool) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) fail(tool, "socket");
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) fail(tool, "bind");
        if (listen(fd, 4096) < 0) fail(tool, "listen");
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~Listener() { close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

struct Pair {
    int send = -1;  // the accepted end, non-blocking
    int read = -1;  // the connecting end
};

// One connection: the accepted end sends (non-blocking, Nagle off unless asked).
inline Pair connectPair(const Listener& listener, const char* tool, bool nagle = false) {
    Pair p;
    p.read = socket(AF_INET, SOCK_STREAM, 0);
    if (p.read < 0) fail(tool, "socket");
    if (connect(p.read, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof listener.addr) < 0)
        fail(tool, "connect");
    p.send = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (p.send < 0) fail(tool, "accept");
    int one = 1;
    if (!nagle) setsockopt(p.send, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return p;
}

// Until `stop`: calls ready(index) whenever fds[index] has input (level-triggered,
// so what `ready` leaves unread brings it back).
template <class Fn>
void pollReady(const std::vector<int>& fds, const std::atomic<bool>& stop, Fn&& ready) {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    epoll_event events[256];
    while (!stop.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, events, 256, 50);
        for (int i = 0; i < n; ++i) ready(size_t(events[i].data.u64));
    }
    close(ep);
}

// Until `stop`: drains each of `fds` when it has input and hands every read's
// bytes, with the fd's index, to fn(index, data, size).
template <class Fn>
void pollReads(const std::vector<int>& fds, const std::atomic<bool>& stop, Fn&& fn) {
    std::vector<char> buffer(1 << 16);
    pollReady(fds, stop, [&](size_t index) {
        for (;;) {
            const ssize_t got = read(fds[index], buffer.data(), buffer.size());
            if (got > 0) fn(index, buffer.data(), size_t(got));
            if (got != ssize_t(buffer.size())) break;
        }
    });
}

}  // namespace loopback
