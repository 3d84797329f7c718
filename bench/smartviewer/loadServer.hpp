#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The server side of the load tool: the suite's web application played on
// loopback, brindle in a child process of its own (or several cluster nodes
// sharing a redis-server), and what /proc tells about a process.
#include "brindle/internal/cluster/testing/redisServer.hpp"
#include "serverChild.hpp"

namespace loadtool {

struct ServerOptions {
    std::string brindle;    // the executable; empty: the server object in a forked child
    std::vector<int> cpus;  // the child's CPU set; empty: any CPU
    unsigned ioThreads = 0; // 0: one per CPU the server may use (its affinity and cgroup quota)
    // The server's certificate and key files: it then serves wss:// only.
    std::string tlsCert, tlsKey;
    // Cluster mode: the shared Redis and this node's id; empty: the server runs alone.
    std::string clusterRedisURL, nodeId;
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
// What a run measures: one server alone, or the nodes of a cluster and the
// redis-server they share.
struct Servers {
    std::vector<pid_t> pids;  // one per node; one alone
    std::vector<uint16_t> ports;
    std::vector<std::string> nodeIds;  // cluster mode: "n1", "n2", ...
    std::unique_ptr<brindle::cluster::testing::RedisServer> redis;  // cluster mode only

    bool Cluster() const { return redis != nullptr; }
    pid_t RedisPid() const { return redis ? redis->Pid() : -1; }
};

// nodes 0: one server alone, as StartServer starts it. nodes N: a redis-server on
// a free loopback port (its threads pinned to redisCpus when given) and N
// brindle nodes with clusterRedisURL, each on a port of its own and pinned to
// options.cpus. Fork before any thread of this process starts. An empty `pids`
// when Redis did not start.
Servers StartServers(const ServerOptions& options, int nodes, const std::vector<int>& redisCpus,
                     const std::filesystem::path& dir, uint16_t suitePort);
// True once every server listens and, in cluster mode, every node has its
// heartbeat key in Redis (bounded: about ten seconds each).
bool WaitUntilReady(const Servers& servers);
// Stops the nodes, then Redis.
void StopServers(Servers& servers);

// The child's stop, free ports, waiting for the listener and RSS come from the
// helpers every load tool shares.
using brindle::bench::FreePort;
using brindle::bench::RssKiB;
using brindle::bench::WaitForPort;
inline void StopServer(pid_t pid) { brindle::bench::StopChild(pid); }

// CPU sets and CPU time, shared with the other load tools.
using brindle::bench::CpuSeconds;
using brindle::bench::OwnCpuSeconds;
using brindle::bench::ParseCpuList;
using brindle::bench::PinProcess;
using brindle::bench::PinTo;
using brindle::bench::RaiseDescriptorLimit;

}  // namespace loadtool
