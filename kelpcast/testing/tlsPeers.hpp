#pragma once

// Real peers over TLS for end-to-end tests and benchmarks: a test CA, the
// HTTP/2 stand-in for Google's token endpoint and FCM (fakeFcmH2.js under
// Node), and Debian's tinyproxy as the CONNECT proxy. Each is a child process
// on a free loopback port, ended when its object goes.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "testPeers.hpp"
#include "testSupport.hpp"

namespace kelpcast::testing {

// A CA made for one test and a server certificate for 127.0.0.1 and localhost.
struct TestCA {
    explicit TestCA(const TempDir& dir);
    std::string caFile, certFile, keyFile;
};

// A process started with its output in a file; killed and waited for on destruction.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Sends SIGTERM and waits for the end (bounded).
    void Stop();

private:
    pid_t pid_ = -1;
};

class H2FakeFCM {
public:
    H2FakeFCM(const TempDir& dir, const TestCA& ca, const KeyPair& key, const std::string& project,
              const std::string& clientEmail, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
    uint16_t Port() const { return port_; }
    // Ends the process and gives its counts: sessions (TLS connections),
    // maxStreamsPerSession, maxInFlight, sends, validateOnly, tokens (distinct),
    // tokenRequests, refusals, nonH2 (connections that did not speak HTTP/2),
    // streamErrors (streams refused or reset).
    nlohmann::json Stop();

private:
    std::string statsFile_;
    std::string outputFile_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};

class TinyProxy {
public:
    explicit TinyProxy(const TempDir& dir);
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The CONNECT requests it has logged, as "CONNECT host:port".
    std::vector<std::string> Connects() const;

private:
    std::string logFile_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kelpcast::testing
