/*
 * Lets a test act as the remote peer of a server over loopback while keeping plain blocking calls.
 * Underneath, the Asio work is asynchronous: a call starts an operation whose handler sets a flag,
 * then turns the io_context through runUntil until the flag is set or time runs out. The WebSocket
 * client and the HTTP functions share connectLowest for TCP and clientContext for TLS, and
 * templates cover plain and encrypted streams with one body of code. Only the server started by
 * TestServer gets its own thread, which Start polls for a port and Stop joins. ReadWithin and
 * ConnectFrom bypass Asio and use bare descriptors.
 */
#include "brindle/internal/integratedServer/testing/testws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "brindle/internal/websocket/pch.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::integratedServer::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Millis = std::chrono::milliseconds;

// Runs the io_context until `done` or the timeout; true when done.
bool runUntil(asio::io_context& ioc, const bool& done, Millis timeout) {
    // An io_context that ran out of work stays stopped, and without a restart the next
    // run_one_until would return 0 at once.
    ioc.restart();
    // The deadline is fixed once for the whole loop, so a stream of unrelated handlers cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
        // Zero means that the deadline passed or no work is left; the caller learns from `done`
        // whether its own operation finished.
        if (ioc.run_one_until(deadline) == 0) break;
    }
    return done;
}

Error failure(std::string_view what, const boost::system::error_code& ec) {
    return Error(fmt::format("{}: {}", what, ec.message()));
}

// A context comes back even when the CA file fails to load, so callers must look at ec before they
// use it.
std::unique_ptr<ssl::context> clientContext(const std::string& caFile, const std::string& host,
                                            boost::system::error_code& ec) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->load_verify_file(caFile, ec);
    // Without verify_peer an OpenSSL client completes the handshake even with a certificate it
    // could not verify.
    ctx->set_verify_mode(ssl::verify_peer);
    ctx->set_verify_callback(ssl::host_name_verification(host));
    return ctx;
}

// Connects the TCP socket (and runs the TLS handshake) under the timeout.
Error connectLowest(asio::io_context& ioc, beast::tcp_stream& tcpStream, const std::string& host, uint16_t port,
                    Millis timeout, int receiveBufferBytes = 0, const std::string& from = {}) {
    bool done = false;
    boost::system::error_code result;
    // Nothing is resolved here: host must be a numeric address, and make_address throws on a name.
    tcp::endpoint ep(asio::ip::make_address(host), port);
    if (!from.empty()) {
        // Every 127.0.0.0/8 address reaches the loopback: a peer address of the test's choosing.
        tcpStream.socket().open(ep.protocol(), result);
        // Port 0 leaves the source port to the kernel. The bind survives because connecting to a
        // single endpoint keeps a socket that is already open.
        if (!result) tcpStream.socket().bind(tcp::endpoint(asio::ip::make_address(from, result), 0), result);
        if (result) return failure("bind " + from, result);
    }
    if (receiveBufferBytes > 0) {
        // Before connecting, so that the window the client announces stays small.
        tcpStream.socket().open(ep.protocol(), result);
        if (!result) tcpStream.socket().set_option(asio::socket_base::receive_buffer_size(receiveBufferBytes), result);
        if (result) return failure("receive buffer", result);
    }
    // On expiry the stream itself cancels the connect and reports an error through the handler.
    // The loop below waits 500 ms longer (5500 ms for a timeout of 5000), so that this error
    // normally arrives first.
    tcpStream.expires_after(timeout);
    tcpStream.async_connect(ep, [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    });
    if (!runUntil(ioc, done, timeout + Millis(500))) return Error("connect: timed out");
    // The stream's timer would otherwise stay armed and cut off later reads and writes on the same
    // connection.
    tcpStream.expires_never();
    return result ? failure("connect", result) : Error();
}

// Stream is either a tcp_stream or an ssl_stream around one. The object owns the io_context its
// stream runs on, and Handshake must succeed before the other calls make sense.
template <class Stream>
class client final : public WsClient {
public:
    template <class... Args>
    explicit client(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> ctx, Args&&... args)
        : ioc_(std::move(ioc)), ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

    // Brings the layers up from the bottom: TCP, then TLS if the stream has it, then the WebSocket
    // upgrade. Each stage gets the full timeout, so with 5000 ms a TLS connection may take up to
    // 5500 + 5000 + 5000 ms before it gives up.
    Error Handshake(const std::string& host, uint16_t port, const ClientOptions& o) {
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            if (auto err = connectLowest(*ioc_, beast::get_lowest_layer(ws_), host, port, o.timeout,
                                         o.receiveBufferBytes))
                return err;
            SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
            bool done = false;
            boost::system::error_code result;
            ws_.next_layer().async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
                result = ec;
                done = true;
            });
            if (!runUntil(*ioc_, done, o.timeout)) return Error("tls handshake: timed out");
            if (result) return failure("tls handshake", result);
        } else {
            if (auto err = connectLowest(*ioc_, ws_.next_layer(), host, port, o.timeout, o.receiveBufferBytes))
                return err;
        }
        // insert adds a line where set would replace one, so two protocols go out as two header
        // lines. Capturing o by reference works because the request is built during this call.
        ws_.set_option(websocket::stream_base::decorator([&o](websocket::request_type& req) {
            for (const auto& p : o.protocols) req.insert(http::field::sec_websocket_protocol, p);
            for (const auto& [name, value] : o.headers) req.insert(name, value);
        }));
        // 64 MiB, above Beast's default of 16 MiB; a longer incoming message fails the read.
        ws_.read_message_max(64 * 1024 * 1024);
        bool done = false;
        boost::system::error_code result;
        websocket::response_type res;
        ws_.async_handshake(res, fmt::format("{}:{}", host, port), o.path, [&](boost::system::error_code ec) {
            result = ec;
            done = true;
        });
        if (!runUntil(*ioc_, done, o.timeout)) return Error("websocket handshake: timed out");
        for (const auto& field : res) responseHeaders_.emplace_back(field.name_string(), field.value());
        // When the server refuses the upgrade, its HTTP status ends up in the text, such as
        // "(status 403)".
        if (result) return Error(fmt::format("websocket handshake: {} (status {})", result.message(), res.result_int()));
        return {};
    }

    const helper::Headers& ResponseHeaders() const override { return responseHeaders_; }

    Error SendText(std::string_view text) override { return send(text, true); }
    Error SendBinary(std::string_view bytes) override { return send(bytes, false); }

    // Keeps at most one read outstanding. After a timeout the next call skips the start and waits
    // for the same read, so no message is lost between calls.
    Received Receive(Millis timeout) override {
        if (!readPending_) {
            readPending_ = true;
            readDone_ = false;
            buffer_.clear();
            // The handler writes to members, not locals, because it may run in a later call, even
            // while a send or Close turns the io_context. Receive then finds readDone_ already
            // true and returns without waiting.
            ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
                readEc_ = ec;
                readDone_ = true;
            });
        }
        if (!runUntil(*ioc_, readDone_, timeout)) return {Received::Kind::Timeout, {}, 0};
        readPending_ = false;
        // A close frame may be followed by a reset (a server that leaves unread
        // bytes behind); the frame's status is what counts.
        if (readEc_ == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
            // A server that closes with 1008 and the reason "bye" gives Closed, "bye" and 1008.
            return {Received::Kind::Closed, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()), static_cast<int>(ws_.reason().code)};
        }
        if (readEc_) return {Received::Kind::Error, readEc_.message(), 0};
        return {ws_.got_text() ? Received::Kind::Text : Received::Kind::Binary,
                beast::buffers_to_string(buffer_.data()), 0};
    }

    // With no read pending, async_close discards messages that arrive ahead of the peer's close
    // frame, so a test that wants them must call Receive first.
    Received Close(uint16_t code, Millis timeout) override {
        bool done = false;
        boost::system::error_code result;
        ws_.async_close(websocket::close_reason(code), [&](boost::system::error_code ec) {
            result = ec;
            done = true;
        });
        if (!runUntil(*ioc_, done, timeout)) return {Received::Kind::Timeout, {}, 0};
        if (result) return {Received::Kind::Error, result.message(), 0};
        return {Received::Kind::Closed, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()), static_cast<int>(ws_.reason().code)};
    }

private:
    // The bytes are not copied: data has to stay valid until the write completes, which is why the
    // call waits for it.
    Error send(std::string_view data, bool text) {
        bool done = false;
        boost::system::error_code result;
        // The setting sticks to the stream, so it is chosen anew for each message.
        ws_.text(text);
        ws_.async_write(asio::buffer(data), [&](boost::system::error_code ec, size_t) {
            result = ec;
            done = true;
        });
        // The limit is fixed at five seconds; a peer that stops reading shows up here once the
        // socket buffers are full.
        if (!runUntil(*ioc_, done, Millis(5000))) return Error("write: timed out");
        return result ? failure("write", result) : Error();
    }

    // Members are destroyed in reverse order, so ws_ goes before the TLS context and the
    // io_context it depends on. Keep these two above it.
    std::unique_ptr<asio::io_context> ioc_;
    // Null for a plain connection.
    std::unique_ptr<ssl::context> ctx_;
    websocket::stream<Stream> ws_;
    helper::Headers responseHeaders_;
    beast::flat_buffer buffer_;
    bool readPending_ = false;
    bool readDone_ = false;
    boost::system::error_code readEc_;
};

// Expects a connected stream, with TLS already set up if it has any. One timeout covers writing
// the request and reading the whole answer.
template <class Stream>
Result<HttpReply> exchange(asio::io_context& ioc, Stream& stream, http::request<http::string_body>& req,
                           Millis timeout) {
    bool done = false;
    boost::system::error_code result;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::flat_buffer buffer;
    // A server may answer and close before the whole body is written (413): read the answer anyway.
    http::async_write(stream, req, [&](boost::system::error_code, size_t) {
        http::async_read(stream, buffer, parser, [&](boost::system::error_code rec, size_t) {
            result = rec;
            done = true;
        });
    });
    if (!runUntil(ioc, done, timeout)) return {{}, Error("http exchange: timed out")};
    // Only the read decides the outcome, as the write's error is ignored. An HTTP status such as
    // 404 is no Error here: it comes back in reply.status.
    if (result) return {{}, failure("http exchange", result)};
    HttpReply reply;
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) reply.headers.emplace_back(field.name_string(), field.value());
    reply.body = res.body();
    return {std::move(reply), {}};
}

}  // namespace

// The ping period is a quarter of the pong wait (100 against 400 ms), which leaves room for
// several pings before the wait is over. Settings not named here keep their defaults.
HubSettings ShortHubSettings() {
    HubSettings s;
    s.pingPeriod = Millis(100);
    s.pongWait = Millis(400);
    s.writeWait = Millis(1000);
    s.closeWait = Millis(300);
    return s;
}

Result<std::unique_ptr<WsClient>> WsClient::Connect(uint16_t port, ClientOptions options) {
    auto ioc = std::make_unique<asio::io_context>();
    if (options.caFile.empty()) {
        // Moving the unique_ptr passes on ownership but leaves the io_context at its address, so
        // this reference remains valid for the stream.
        auto& io = *ioc;
        auto c = std::make_unique<client<beast::tcp_stream>>(std::move(ioc), nullptr, io);
        if (auto err = c->Handshake(options.host, port, options)) return {nullptr, err};
        return {std::move(c), {}};
    }
    boost::system::error_code ec;
    auto ctx = clientContext(options.caFile, options.host, ec);
    if (ec) return {nullptr, failure("load CA", ec)};
    auto& io = *ioc;
    auto& c0 = *ctx;
    auto c = std::make_unique<client<beast::ssl_stream<beast::tcp_stream>>>(std::move(ioc), std::move(ctx), io, c0);
    if (auto err = c->Handshake(options.host, port, options)) return {nullptr, err};
    return {std::move(c), {}};
}

Result<HttpReply> HttpExchangeFrom(const std::string& from, uint16_t port, const std::string& method,
                                   const std::string& target, Millis timeout) {
    asio::io_context ioc;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    // For an empty POST this adds "Content-Length: 0", which tells the server that no body
    // follows.
    if (method == "POST") req.prepare_payload();
    beast::tcp_stream stream(ioc);
    if (auto err = connectLowest(ioc, stream, "127.0.0.1", port, timeout, 0, from)) return {{}, err};
    return exchange(ioc, stream, req, timeout);
}

Result<HttpReply> HttpExchange(uint16_t port, const std::string& method, const std::string& target,
                               helper::Headers headers, std::string body, const std::string& caFile,
                               Millis timeout) {
    const std::string host = "127.0.0.1";
    asio::io_context ioc;
    http::request<http::string_body> req;
    // The method is kept as text, so names outside Beast's list of verbs can be sent too.
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, fmt::format("{}:{}", host, port));
    // insert does not replace: a name given twice is sent twice, and a Host header from the caller
    // joins the one set above.
    for (const auto& [name, value] : headers) req.insert(name, value);
    if (!body.empty() || method == "POST") {
        req.body() = std::move(body);
        req.prepare_payload();
    }
    if (caFile.empty()) {
        beast::tcp_stream stream(ioc);
        if (auto err = connectLowest(ioc, stream, host, port, timeout)) return {{}, err};
        return exchange(ioc, stream, req, timeout);
    }
    boost::system::error_code ec;
    auto ctx = clientContext(caFile, host, ec);
    if (ec) return {{}, failure("load CA", ec)};
    // Declared after ctx, so that the stream is destroyed before the context it uses.
    beast::ssl_stream<beast::tcp_stream> stream(ioc, *ctx);
    if (auto err = connectLowest(ioc, beast::get_lowest_layer(stream), host, port, timeout)) return {{}, err};
    bool done = false;
    boost::system::error_code result;
    stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) {
        result = e;
        done = true;
    });
    if (!runUntil(ioc, done, timeout)) return {{}, Error("tls handshake: timed out")};
    if (result) return {{}, failure("tls handshake", result)};
    return exchange(ioc, stream, req, timeout);
}

// The order matters: configuration first, then New, then prepare, and only then the thread that
// calls Run. Returning without an error means that the server has reported its port.
Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions options) {
    const std::map<std::string, std::string> defaults = {
        {"nodeAllowHosts", "localhost"},
        {"monitorAllowHosts", "localhost"},
        {"gptHTTPTimeout", "60"},
        {"AllWebSocketLog", "off"}};
    // Only empty keys are filled, so values left by an earlier test in the process stay;
    // options.config is applied afterwards and overrides both.
    for (const auto& [key, value] : defaults) {
        if (config::Get(key).empty()) config::Set(key, value);
    }
    for (const auto& [key, value] : options.config) config::Set(key, value);
    // Checked after the caller's settings, so that a port or range given there wins.
    if (config::Get("nodePort").empty() && config::Get("PortRange").empty()) config::Set("nodePort", "0");

    auto ts = std::unique_ptr<TestServer>(new TestServer());
    ts->server_ = New(options.hub);
    if (options.prepare) options.prepare(*ts->server_);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread gets raw pointers into the TestServer. They hold because the object stays put on
    // the heap when its unique_ptr moves, and Stop joins the thread before the members go away.
    IntegratedServer* server = ts->server_.get();
    Error* runErr = &ts->runErr_;
    ts->runner_ = std::thread([server, runErr, finished] {
        *runErr = server->Run();
        finished->store(true);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looks every 5 ms for at most ten seconds. The finished flag ends the wait early when Run
    // returns without listening, for example because it failed.
    while (server->ListeningPort() == 0 && !finished->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(5));
    }
    ts->port_ = server->ListeningPort();
    if (ts->port_ == 0) {
        // Stop joins the thread first, so Run's own error can be returned; the general message is
        // used only when Run reported none.
        Error err = ts->Stop();
        return {nullptr, err ? err : Error("the server did not start listening")};
    }
    return {std::move(ts), {}};
}

// Later calls skip the shutdown and return the same result. runErr_ is read after the join, when
// the thread can no longer be writing it.
Error TestServer::Stop() {
    if (!stopped_) {
        stopped_ = true;
        server_->Stop();
        if (runner_.joinable()) runner_.join();
    }
    return runErr_;
}

// Run's error is dropped here, so a test that cares about it calls Stop itself.
TestServer::~TestServer() { Stop(); }

bool ReadWithin(int fd, void* data, size_t size, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    size_t done = 0;
    while (done < size) {
        // Recomputed each round, so that many small reads share one bound.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The check for zero or less comes before poll because a negative timeout would make poll
        // wait without limit.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::read(fd, static_cast<char*>(data) + done, size - done);
        if (n <= 0) return false;
        // Short reads add up: if 4 of 10 bytes arrive, the next round asks for 6 at offset 4.
        done += static_cast<size_t>(n);
    }
    return true;
}

// The caller owns the returned descriptor and has to close it.
int ConnectFrom(const char* from, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting fixes the source address, while the port left at zero lets the
    // kernel choose one. If socket failed, both calls are skipped and its -1 is returned below.
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
                    ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace brindle::integratedServer::testing
