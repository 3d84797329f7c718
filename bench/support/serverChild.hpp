#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brindle/internal/integratedServer/integratedServer.hpp"

// The real server in a child process of a load tool, and what the tool reads of
// it from outside (/proc).
//
//   pid_t pid = bench::ForkServer({.config = {{"nodePort", "4321"}}, .hub = shortTimings});
//   bench::WaitForPort(4321);
//   long kib = bench::RssKiB(pid);
//   bench::StopChild(pid);
namespace brindle::bench {

struct ChildServer {
    std::map<std::string, std::string> config;  // set in the child before the server is built
    integratedServer::HubSettings hub{};
    // Runs in the child with the built server, before it listens.
    std::function<void(integratedServer::IntegratedServer&)> prepare;
};

// Forks; the child builds the server object with the settings and runs it until
// it is stopped. Returns the child's pid (or -1) in the parent only.
pid_t ForkServer(ChildServer spec);

// SIGTERM, then waits for the child to end.
void StopChild(pid_t pid);

// A port that was free a moment ago on 127.0.0.1.
uint16_t FreePort();

// True once 127.0.0.1:port accepts a connection (tries for about ten seconds).
bool WaitForPort(uint16_t port);

// VmRSS of the process in KiB, or -1.
long RssKiB(pid_t pid);

// The number of open file descriptors of the process, or -1.
long OpenFds(pid_t pid);

// CPU time (user + system) that the process has used so far, all threads, from
// /proc/<pid>/stat; and this process's own.
double CpuSeconds(pid_t pid);
double OwnCpuSeconds();

// "0-3,6" -> {0,1,2,3,6}; empty on a malformed list.
std::vector<int> ParseCpuList(const std::string& text);
// Pins the calling thread, and every thread it starts afterwards, to `cpus`.
bool PinTo(const std::vector<int>& cpus);
// Pins every thread that the process `pid` has now to `cpus`.
bool PinProcess(pid_t pid, const std::vector<int>& cpus);
// Lets this process (and its children) open as many descriptors as the hard limit allows.
void RaiseDescriptorLimit();

}  // namespace brindle::bench
