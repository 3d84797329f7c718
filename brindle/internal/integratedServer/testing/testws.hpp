#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/server/helper/http.hpp"
#include "brindle/pkg/types/error.hpp"

// Loopback test support for everything behind the listener: a WebSocket client,
// a one-shot HTTP client and the real server started in-process.
//
//   auto [server, err] = testing::TestServer::Start({.config = {{"nodeAllowHosts", "localhost"}}});
//   // server->Port(): the free port it listens on; server->Server(): the IntegratedServer
//
//   auto [ws, werr] = testing::WsClient::Connect(server->Port(), {.path = "/signaling",
//                                                                 .protocols = {"echo-protocol"}});
//   ws->SendText(R"({"type":"connect"})");
//   testing::Received r = ws->Receive(std::chrono::seconds(2));   // r.kind: Text, Binary,
//   // Closed (r.closeCode: the server's close status, 0 when its frame named none), Timeout, Error
//   ws->ResponseHeader("Sec-WebSocket-Protocol");                 // the upgrade response
//
//   auto [reply, herr] = testing::HttpExchange(server->Port(), "POST", "/api", {{"x-zuziv-target", "x"}}, body);
//   // reply.status, reply.body, reply.Header(name)
//
// The client answers pings only while a Receive is running, like a browser that
// stops reading; tests of the pong deadline rely on that. Every call is bounded
// by its timeout. TestServer sets the defaults that start-up would set
// (nodeAllowHosts, monitorAllowHosts, gptHTTPTimeout, AllWebSocketLog) when they are empty, and
// nodePort "0" unless a port setting is given; the configuration store stays
// process-wide, so tests that change it run one server at a time. Stop (or the
// destructor) ends Run and joins its thread.
namespace brindle::integratedServer::testing {

// Short keep-alive timings for tests of pings and deadlines.
HubSettings ShortHubSettings();

struct ClientOptions {
    std::string path = "/vode";
    std::vector<std::string> protocols;  // Sec-WebSocket-Protocol lines, each as written
    helper::Headers headers;             // further request headers (a name may repeat)
    std::string caFile;                  // non-empty: TLS, trusting only this CA
    std::string host = "127.0.0.1";
    std::chrono::milliseconds timeout{5000};  // for connecting and the handshake
    int receiveBufferBytes = 0;  // non-zero: SO_RCVBUF before connecting (buffers that fill quickly)
};

struct Received {
    enum class Kind { Text, Binary, Closed, Timeout, Error };
    Kind kind = Kind::Error;
    std::string data;   // the message, or the error's text
    int closeCode = 0;  // Closed: the status of the server's close frame
};

class WsClient {
public:
    static Result<std::unique_ptr<WsClient>> Connect(uint16_t port, ClientOptions options = {});
    virtual ~WsClient() = default;

    virtual const helper::Headers& ResponseHeaders() const = 0;
    std::optional<std::string> ResponseHeader(std::string_view name) const {
        return helper::HeaderValue(ResponseHeaders(), name);
    }

    virtual Error SendText(std::string_view text) = 0;
    virtual Error SendBinary(std::string_view bytes) = 0;
    // The next message or what ended the connection; Timeout leaves the read
    // pending for the next call.
    virtual Received Receive(std::chrono::milliseconds timeout) = 0;
    // Sends a close frame with the status and waits for the answer; the
    // returned Received holds the status the server answered with.
    virtual Received Close(uint16_t code, std::chrono::milliseconds timeout) = 0;
};

struct HttpReply {
    int status = 0;
    helper::Headers headers;
    std::string body;
    std::optional<std::string> Header(std::string_view name) const { return helper::HeaderValue(headers, name); }
};

// One request on a new connection. A non-empty caFile makes it HTTPS.
Result<HttpReply> HttpExchange(uint16_t port, const std::string& method, const std::string& target,
                               helper::Headers headers = {}, std::string body = {},
                               const std::string& caFile = {},
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// One plain HTTP request without body from the loopback address `from` (such as
// "127.0.0.5"), so that a test has peers of different addresses.
Result<HttpReply> HttpExchangeFrom(const std::string& from, uint16_t port, const std::string& method,
                                   const std::string& target,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Raw sockets for tests that count descriptors or send nothing at all.
// Reads exactly `size` bytes from `fd` within `bound`; false on a timeout, an
// error or the end of the stream.
bool ReadWithin(int fd, void* data, size_t size, std::chrono::milliseconds bound);
// A TCP connection to the loopback port from the loopback address `from` (every
// address of 127.0.0.0/8 reaches the server); -1 when it fails.
int ConnectFrom(const char* from, uint16_t port);

struct TestServerOptions {
    HubSettings hub{};                          // production timings unless a test shortens them
    std::map<std::string, std::string> config;  // set before New
    // Runs after New and before Run: tests replace hub handlers or add routes here.
    std::function<void(IntegratedServer&)> prepare;
};

class TestServer {
public:
    static Result<std::unique_ptr<TestServer>> Start(TestServerOptions options = {});
    ~TestServer();

    uint16_t Port() const { return port_; }
    IntegratedServer& Server() { return *server_; }
    // Ends Run and returns what it returned.
    Error Stop();

private:
    std::unique_ptr<IntegratedServer> server_;
    std::thread runner_;
    Error runErr_;
    uint16_t port_ = 0;
    bool stopped_ = false;
};

}  // namespace brindle::integratedServer::testing
