#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The server side of the load tool: the suite's web application played on
// loopback, brindle in a child process of its own, and what /proc tells about
// a process.
#include "serverChild.hpp"

namespace loadtool {

struct ServerOptions {
    std::string brindle;    // the executable; empty: the server object in a forked child
    std::vector<int> cpus;  // the child's CPU set; empty: any CPU
    unsigned ioThreads = 0; // 0: one per CPU the server may use (its affinity and cgroup quota)
    // The server's certificate and key files: it then serves wss:// only.
    std::string tlsCert, tlsKey;
};

// Answers the server's login and meeting questions: every session is a user of
// its own id, meeting "M<i>" is presented by "p<i>".
class SuiteProgram {
public:
    SuiteProgram();  // binds its port at once, so that a child forked afterwards knows it
    ~SuiteProgram();
    uint16_t Port() const;
    void Start();  // serves on a thread of its own until destroyed

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the server listening on `port` in a child process. Fork before any
// thread of this process starts.
pid_t StartServer(const ServerOptions& options, const std::filesystem::path& dir, uint16_t port,
                  uint16_t suitePort);
// The child's stop, free ports, waiting for the listener and RSS come from the
// helpers every load tool shares.
using brindle::bench::FreePort;
using brindle::bench::RssKiB;
using brindle::bench::WaitForPort;
inline void StopServer(pid_t pid) { brindle::bench::StopChild(pid); }

// "0-3,6" -> {0,1,2,3,6}; empty on a malformed list.
std::vector<int> ParseCpuList(const std::string& text);
// Pins the calling thread, and every thread it starts afterwards, to `cpus`.
bool PinTo(const std::vector<int>& cpus);
// Lets this process (and its child) open as many descriptors as the hard limit allows.
void RaiseDescriptorLimit();

// CPU time (user + system) that the process has used so far, all threads.
double CpuSeconds(pid_t pid);
double OwnCpuSeconds();

}  // namespace loadtool
