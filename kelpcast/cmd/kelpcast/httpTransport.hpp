#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelpcast {

struct HttpPost {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
};

struct HttpAnswer {
    long status = 0;             // 0 when no answer came
    std::string body;
    std::string transportError;  // empty when an answer came
    std::chrono::seconds retryAfter{0};  // the answer's Retry-After, 0 when it has none
};

struct TransportSettings {
    // A PEM file of CA certificates that replaces the system's store; empty: the system's.
    std::string caFile;
};

// POSTs over one curl multi handle: requests run in parallel, multiplexed over
// HTTP/2 where the server speaks it, and connections are kept for the next
// request. Proxies come from the standard environment variables.
class HttpTransport {
public:
    using Id = uint64_t;

    explicit HttpTransport(TransportSettings settings = {});
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Starts a request; its answer comes out of a later Poll under this id.
    Id Start(HttpPost request);

    // Drives the requests in flight for at most `wait` (less when one ends)
    // and gives the answers that are in.
    std::vector<std::pair<Id, HttpAnswer>> Poll(std::chrono::milliseconds wait);

    // Requests whose answers Poll has not given yet.
    size_t InFlight() const;

    // One answer per request, in the order of the requests; returns when all
    // are in. Answers of requests started with Start stay for Poll.
    std::vector<HttpAnswer> PostAll(const std::vector<HttpPost>& requests);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelpcast
