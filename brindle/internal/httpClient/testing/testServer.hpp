#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/internal/server/helper/http.hpp"

// A loopback HTTP server for tests: the stand-in for the suite's web application,
// its webhook, the chat service, or a proxy.
//
//   testhttp::TestServer server([](const testhttp::RecordedRequest& r) {
//       return testhttp::Reply::JSON(200, R"({"status":"ok","id":"u1"})");
//   });
//   ... send to server.URL("/cgi-bin/app.cgi") ...
//   auto requests = server.Requests();   // method, target, headers, body, connection
//
// - Listens on 127.0.0.1 on an ephemeral port, plain or TLS (Options::tls with a PEM
//   certificate and key file; Options::clientCAFile demands a client certificate),
//   from construction until Stop() or destruction.
// - Every request is recorded before the handler runs; Requests() returns a copy and
//   WaitForRequests(n) waits (bounded) until n have arrived.
// - The handler runs on the server's own thread, one request at a time; it may keep
//   state per connection through RecordedRequest::connection. Its Reply gives status,
//   headers, body, an optional delay before answering (other connections are served
//   meanwhile) and whether to close the connection afterwards. Without a handler every
//   request gets 200 with an empty body. SetHandler replaces it at any time.
// - A plain connection whose client closes while its answer is held back ends at once
//   and counts in Abandoned().
// - Options::tunnel turns the server into a forward proxy: CONNECT requests are
//   recorded, answered "200 Connection established" and tunnelled to their target;
//   other requests (absolute-form targets) go to the handler like any request.
// - Everything public is thread-safe. Content-Length is always set by the server.
namespace brindle::testhttp {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: "/path?query", or "host:port" for CONNECT
    std::string version;  // "HTTP/1.1"
    helper::Headers headers;  // in arrival order
    std::string body;
    uint64_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    std::optional<std::string> Header(std::string_view name) const { return helper::HeaderValue(headers, name); }
    // Every value of a header (a header may be repeated).
    std::vector<std::string> HeaderValues(std::string_view name) const;
    std::string Path() const;   // target up to '?'
    std::string Query() const;  // target after '?', as sent
};

struct Reply {
    int status = 200;
    helper::Headers headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool close = false;  // close the connection after this answer

    static Reply JSON(int status, std::string body);
    static Reply Text(int status, std::string body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TLSFiles {
    std::string certFile;
    std::string keyFile;
};

struct Options {
    std::optional<TLSFiles> tls;
    // With tls: demand a client certificate signed by the CA of this PEM file.
    std::string clientCAFile;
    bool tunnel = false;
};

class TestServer {
public:
    explicit TestServer(Handler handler = {}, Options options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t Port() const;
    // "http://127.0.0.1:<port><path>" ("https" with TLS).
    std::string URL(std::string_view path = "/") const;
    // "127.0.0.1:<port>".
    std::string HostPort() const;

    void SetHandler(Handler handler);
    std::vector<RecordedRequest> Requests() const;
    // Waits until at least n requests were recorded or the timeout passed; returns them.
    std::vector<RecordedRequest> WaitForRequests(size_t n,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until every request recorded so far has had its answer written, or
    // dropped because its client left; false when the timeout passed first.
    bool WaitForAnswers(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Number of connections accepted so far.
    uint64_t Connections() const;
    // Number of delayed answers whose client closed the connection before they were sent.
    uint64_t Abandoned() const;
    void ClearRequests();

    // Stops listening and drops every connection; idempotent.
    void Stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace brindle::testhttp
