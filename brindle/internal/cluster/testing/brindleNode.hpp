#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// One brindle process of the test build as a node of a cluster: its own
// directory with redudev.conf and logs, started with clusterRedisURL and
// clusterNodeId, and waited for until it has connected to Redis.
//
//   BrindleNode n1(root, "n1", redis.Url(), {{"vodeCGIURL", cgi}});
//   n1.Port();  n1.InfoLog();  n1.Kill(SIGKILL);  n1.Start();
namespace brindle::cluster::testing {

class BrindleNode {
public:
    using Settings = std::map<std::string, std::string>;

    // `settings`: further lines of redudev.conf.
    BrindleNode(const std::filesystem::path& root, const std::string& id, const std::string& redisUrl,
                const Settings& settings);
    ~BrindleNode();
    BrindleNode(const BrindleNode&) = delete;
    BrindleNode& operator=(const BrindleNode&) = delete;

    // Starts the process (BRINDLE_BIN_DIR/brindle) and waits, bounded, for its
    // "connected to Redis" line; a failure is a test failure.
    void Start();
    // Sends the signal and waits for the process to end.
    void Kill(int signal);

    std::string InfoLog() const;
    std::string ErrorLog() const;
    uint16_t Port() const { return port_; }
    const std::string& Id() const { return id_; }

private:
    std::filesystem::path dir_;
    std::string id_;
    uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace brindle::cluster::testing
