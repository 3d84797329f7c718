#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../smartviewer/latencyHistogram.hpp"

// The client side of the handshake flood: established wss:// connections that
// ping and time the pong, flooders that complete TLS handshakes and hang up, and
// a reader of the server's /metrics. Every client runs on io threads of this
// process (one io_context each); connections are spread over them in turn.
namespace handshakes {

// What the clients have counted so far; the tool takes differences between two
// readings. The histograms are read with Take(), which empties them.
struct Tally {
    std::atomic<uint64_t> handshakes{0};       // flood handshakes completed
    std::atomic<uint64_t> handshakeFailures{0};  // flood connections refused, reset or timed out
    std::atomic<uint64_t> pings{0};            // pongs received
    std::atomic<uint64_t> pingsLost{0};        // pings without a pong within 10 s, or on a broken connection

    void AddPing(int64_t micros);
    void AddHandshake(int64_t micros);
    // The round trips and handshake times since the last call.
    std::pair<LatencyHistogram, LatencyHistogram> Take();

private:
    std::mutex mu_;  // guards the histograms; written by every client io thread
    LatencyHistogram ping_;
    LatencyHistogram handshake_;
};

struct ClientOptions {
    uint16_t port = 0;
    int threads = 4;
    int connections = 50;  // established connections that ping
    int pingMillis = 100;  // from one pong to the next ping on a connection
    int flooders = 256;    // concurrent flooding connections (each reconnects at once)
    int addresses = 1;     // flooders' source addresses: 127.0.0.2 .. 127.0.0.(1 + addresses)
};

class Clients {
public:
    Clients(const ClientOptions& options, Tally& tally);
    ~Clients();

    // Opens the pinging connections (TLS, then the WebSocket upgrade on /vode);
    // true once all are open, false when one failed or 30 s passed.
    bool OpenPingers();
    // Starts the pings on every open connection.
    void StartPings();
    void StartFlood();
    void StopFlood();  // the flooders end after their current attempt
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One scrape of the monitoring port's /metrics: metric lines by name with their
// labels (`name{label="v"}`), the value as written. Empty on a failure.
std::map<std::string, double> ScrapeMetrics(uint16_t port);

}  // namespace handshakes
