#include "serverChild.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "brindle/pkg/config/config.hpp"

namespace brindle::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

pid_t ForkServer(ChildServer spec) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (const auto& [key, value] : spec.config) config::Set(key, value);
    auto server = integratedServer::New(spec.hub);
    if (spec.prepare) spec.prepare(*server);
    Error err = server->Run();
    std::fprintf(stderr, "server: %s\n", err.Text().c_str());
    _exit(1);
}

void StopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

uint16_t FreePort() {
    asio::io_context io;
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

}  // namespace brindle::bench
