#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "latencyHistogram.hpp"

namespace boost::asio::ssl {
class context;
}

// The load generator's connections: a minimal WebSocket client of our own, so
// that thousands of connections share a few threads and a received notice
// costs no allocation. Each thread runs its own io_context and owns the
// connections placed on it; the main thread steers them through Control.
namespace loadtool {

enum class Phase { Idle, WarmUp, Measure };

struct Control {
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<double> rate{0};  // pointer messages per second per presenter
    std::atomic<bool> stop{false};
    std::atomic<int> joined{0};
    std::atomic<int> failed{0};
    // Running totals, for telling when a step has drained.
    std::atomic<uint64_t> measuredSent{0};
    std::atomic<uint64_t> measuredReceived{0};
    std::atomic<uint64_t> pointerReceived{0};  // warm-up notices included
};

// What the connections of the threads saw since the last Collect.
struct Tally {
    uint64_t sent = 0;      // measured pointer messages the presenters sent
    uint64_t received = 0;  // measured pointer notices the attendees received
    LatencyHistogram latency;

    void Merge(const Tally& other) {
        sent += other.sent;
        received += other.received;
        latency.Merge(other.latency);
    }
};

class Workers {
public:
    // An empty caFile: ws://; otherwise wss:// (TLS 1.3) to a server whose
    // certificate that CA signed.
    Workers(int threads, Control& control, const std::string& caFile = {});
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Opens a connection to /vode on `port`, authenticates as `user` and joins `meeting`;
    // a presenter then sends pointer positions while the phase is not Idle, shifted
    // by `phase` (0 to 1) of the period.
    void Connect(int index, uint16_t port, std::string user, std::string meeting, bool presenter, double phase = 0);
    // Takes and clears every thread's tally.
    Tally Collect();
    void Stop();

    struct Worker;

private:
    Control& control_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace loadtool
