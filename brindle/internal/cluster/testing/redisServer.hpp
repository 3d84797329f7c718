#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// A real redis-server for tests, on a free loopback port, without persistence.
// Tests may stop and start it again on the same port.
//
//   cluster::testing::RedisServer redis;        // started, answers PING
//   std::string url = redis.Url();              // redis://127.0.0.1:<port>
//   redis.Stop(); redis.Start();
namespace brindle::cluster::testing {

class RedisServer {
public:
    // `password` empty: no AUTH required.
    explicit RedisServer(std::string password = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // Starts the server and waits (bounded) until it answers PING; false if it never does.
    bool Start();
    // SIGTERM (and SIGCONT, should a test have paused it), then waits for the process to end.
    void Stop();
    bool Running() const { return pid_ > 0; }
    // The server's process while it runs, else -1.
    pid_t Pid() const { return pid_; }

    uint16_t Port() const { return port_; }
    std::string Url() const;

    // One command through redis-cli; its standard output, trimmed.
    std::string Cli(const std::vector<std::string>& args) const;

private:
    std::string password_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

// A port that was free a moment ago on every address, below the range of ports
// the kernel gives outgoing connections (so that no client socket can take it).
uint16_t FreePort();

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace brindle::cluster::testing
