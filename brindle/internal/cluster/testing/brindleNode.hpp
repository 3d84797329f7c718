#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// One brindle process of the test build as a node of a cluster: its own
// directory with redudev.conf and logs, started with clusterRedisURL and
// clusterNodeId, and waited for until it has connected to Redis (unless told
// not to, for a node that starts while Redis is away).
//
//   BrindleNode n1(root, "n1", redis.Url(), {{"vodeCGIURL", cgi}});
//   n1.Port();  n1.InfoLog();  n1.Kill(SIGKILL);  n1.Start();
//   BrindleNode n2(root, "n2", redis.Url(), {}, BrindleNode::Wait::No);
namespace brindle::cluster::testing {

class BrindleNode {
public:
    using Settings = std::map<std::string, std::string>;
    enum class Wait { ForRedis, No };

    // `settings`: further lines of redudev.conf.
    BrindleNode(const std::filesystem::path& root, const std::string& id, const std::string& redisUrl,
                const Settings& settings, Wait wait = Wait::ForRedis);
    ~BrindleNode();
    BrindleNode(const BrindleNode&) = delete;
    BrindleNode& operator=(const BrindleNode&) = delete;

    // Starts the process (BRINDLE_BIN_DIR/brindle) and waits, bounded, for its
    // "connected to Redis" and "listening on" lines (this run's, after those of
    // a former run); a failure is a test failure.
    void Start(Wait wait = Wait::ForRedis);
    // Sends the signal and waits for the process to end.
    void Kill(int signal);

    std::string InfoLog() const;
    std::string ErrorLog() const;
    // What the process wrote to its standard output and error.
    std::string Console() const;
    uint16_t Port() const { return port_; }
    const std::string& Id() const { return id_; }

private:
    std::filesystem::path dir_;
    std::string id_;
    uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace brindle::cluster::testing
