#pragma once

#include <memory>
#include <string>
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
};

// POSTs over one curl multi handle: all requests of a call run in parallel,
// multiplexed over HTTP/2 where the server speaks it, and connections are kept
// for the next call. Proxies come from the standard environment variables.
class HttpTransport {
public:
    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // One answer per request, in the order of the requests; returns when all are in.
    std::vector<HttpAnswer> PostAll(const std::vector<HttpPost>& requests);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelpcast
