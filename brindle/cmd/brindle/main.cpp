// brindle: the suite's real-time server. With a control verb it registers,
// removes, starts, stops or restarts its service and ends; otherwise it runs the
// server until an interrupt or termination signal.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brindle/cmd/brindle/service.hpp"
#include "brindle/internal/execution/execution.hpp"
#include "brindle/internal/execution/server.hpp"

namespace {

using brindle::service::Definition;

// Lines on the standard error stream carry the local date and time.
void printErr(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

// The service wrapper's program: Start runs the server in a task of its own;
// Stop, with shutdownGraceSeconds set, lets the server stop gracefully first.
struct program {
    void Start(std::vector<std::string> args) {
        std::thread([args = std::move(args)] { brindle::execution::Execute(args); }).detach();
    }
    void Stop() { brindle::execution::OnStop(); }
};

// Waits for an interrupt or termination signal; all threads inherit the blocked
// mask. SIGHUP (which would otherwise end the process) reloads the TLS files;
// SIGUSR1 and SIGUSR2, which mean nothing to brindle, are ignored rather than
// left to end it.
int runUntilSignalled(const std::vector<std::string>& args) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);

    program p;
    p.Start(args);
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) brindle::execution::OnHangUp();
    p.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> notices;
    auto [name, nameErr] = brindle::service::ServiceName(args, notices);
    for (const auto& n : notices) printErr(n);
    if (nameErr) {
        printErr(nameErr.Text());
        return 1;
    }

    auto [exe, exeErr] = brindle::execution::ExecutablePath();
    if (exeErr) {
        printErr(exeErr.Text());
        return 1;
    }
    Definition def{name, "Tolvexa real time server", "Real-time server used in some functions of Tolvexa", "tvxa",
                   exe, brindle::execution::DefaultConfigPath(exe), ""};
    def.logDir = brindle::execution::LogDirOf(def.configFile, exe);
    def.packaged = brindle::execution::IsSystemDirectory(std::filesystem::path(exe).parent_path().string());

    if (!args.empty() && brindle::service::IsVerb(args[0])) {
        brindle::service::Host host;
        host.say = [](const std::string& text) { std::printf("%s\n", text.c_str()); };
        if (auto err = brindle::service::Control(args[0], def, host)) {
            printErr(fmt::format("Failed to {} {}: {}", args[0], name, err.Text()));
            return 1;
        }
        return 0;
    }
    std::_Exit(runUntilSignalled(args));
}
