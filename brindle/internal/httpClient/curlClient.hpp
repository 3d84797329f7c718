#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brindle/internal/common/tls.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"

// One outbound client: a libcurl multi handle (its connection pool) driven by a
// thread of its own. A coroutine hands a request over and awaits the answer, which
// is delivered back on the coroutine's executor; no io thread ever waits for the
// network, and any number of requests may be in flight. Terminal cancellation of
// the awaiting coroutine ends its request at once with an error.
namespace brindle::httpClient {

struct ClientSettings {
    // Client certificate (both TLS modes) and, when caPem is set, the only trusted roots.
    std::optional<common::TLSConfig> tls;
    // Ignore the proxy environment variables and use no proxy at all.
    bool noProxy = false;
    // "http://host:port"; empty: the environment's proxy (unless noProxy).
    std::string proxy;
    // Sent only on the CONNECT request that opens a tunnel through `proxy`.
    std::string proxyAuthorization;
    // Overall limit per request in milliseconds, redirects and body included; 0: none.
    long timeoutMs = 0;
    // Connections per host; 0: no limit. Further requests wait for a free connection.
    long maxHostConnections = 0;
    // HTTP/1.1 only (connection-bound authentication cannot run over HTTP/2).
    bool http11 = false;
    // Follow a redirect only within the request's origin (scheme, host, port); a
    // redirect elsewhere is the response. libcurl keeps custom headers (an API key)
    // on every redirect it follows, so the request must stop before one leaves.
    bool sameOriginRedirectsOnly = false;
};

// "Post \"url\"" with the URL as logs may show it, to start an error text with.
std::string DescribeRequest(const Request& request);

// Server credentials of one request.
struct Credentials {
    enum class Scheme { None, Basic, NTLM };
    Scheme scheme = Scheme::None;
    std::string user;
    std::string password;
};

class CurlClient {
public:
    explicit CurlClient(ClientSettings settings);
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Any status is a response; only transport failures (and cancellation) are errors.
    boost::asio::awaitable<Result<Response>> Send(Request request, Credentials credentials);

    struct Transfer;
    struct Inbox;

private:
    void submit(std::unique_ptr<Transfer> transfer);
    void run();
    void start(std::unique_ptr<Transfer> transfer);
    void cancel(uint64_t id);
    void finish(CURL* easy, CURLcode code);

    const ClientSettings settings_;
    CURLM* multi_ = nullptr;
    std::thread thread_;

    // What the requesting tasks, their cancellation handlers and the destructor hand
    // to the client's thread. Shared with the handlers, which may outlive the client.
    std::shared_ptr<Inbox> inbox_;

    // Only touched by the client's thread: the transfers in the multi handle by id.
    std::unordered_map<uint64_t, Transfer*> running_;
};

}  // namespace brindle::httpClient
