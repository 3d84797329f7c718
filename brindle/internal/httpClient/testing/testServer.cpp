/*
 * Runs an HTTP/1 server on a loopback port, with a single thread driving coroutines. The
 * constructor prepares TLS and the listener and then starts the thread; accept spawns one serve
 * coroutine per connection, which records each request, asks the handler, waits out any delay and
 * writes the answer, or turns a CONNECT into a raw tunnel. Records and counters are shared with
 * the calling threads under one mutex, and a condition variable announces their changes. Sockets
 * belong to the server thread, so Stop posts their closing there before it ends the loop.
 */
#include "brindle/internal/httpClient/testing/testServer.hpp"

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace brindle::testhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Operations return their error code in a tuple instead of throwing, so each coroutine can handle
// a closed connection as an ordinary result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative char values, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Names match regardless of case, and repeated headers each give a value, in the order received.
std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) out.push_back(v);
    return out;
}

// Without a '?' find returns npos and the whole target is the path. "/a?b=1" gives "/a" here and
// "b=1" from Query.
std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::Query() const {
    auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
}

Reply Reply::JSON(int status, std::string body) {
    return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Reply Reply::Text(int status, std::string body) {
    return Reply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

struct TestServer::Impl {
    // Declared before io: the io_context destroys the connections' frames, which use these.
    std::optional<asio::ssl::context> tls;
    // The open connections, so that Stop can drop them; touched on the server thread only.
    std::set<tcp::socket*> sockets;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Options options;
    std::thread thread;
    // Set before the server thread starts and not changed afterwards, so it is read without the
    // mutex.
    uint16_t port = 0;

    // Written by the server thread (requests, connections) and by the test (handler).
    mutable std::mutex mutex;
    // Notified both when a request is recorded and when an answer is settled; each waiter rechecks
    // its own condition.
    mutable std::condition_variable arrived;
    std::vector<RecordedRequest> requests;
    Handler handler;
    // Also the source of the connection numbers, which start at 1.
    uint64_t connections = 0;
    uint64_t abandoned = 0;
    uint64_t unanswered = 0;  // recorded requests whose answer is neither written nor given up
    // Set by the thread that calls Stop and read by accept on the server thread, outside the
    // mutex.
    std::atomic<bool> stopped{false};

    // Keeps a socket in `sockets` for the life of a connection.
    struct Tracked {
        Impl* impl;
        tcp::socket* socket;
        Tracked(Impl* i, tcp::socket* s) : impl(i), socket(s) { impl->sockets.insert(s); }
        ~Tracked() { impl->sockets.erase(socket); }
    };

    asio::awaitable<void> accept();
    template <class Stream>
    asio::awaitable<void> serve(Stream stream, uint64_t connection);
    asio::awaitable<void> tunnel(tcp::socket& client, const std::string& target);
    asio::awaitable<bool> holdBack(tcp::socket* socket, std::chrono::milliseconds delay);

    // Balances the increment in answer and must run once for each call of it, on failure paths
    // too; otherwise WaitForAnswers would wait until its timeout.
    void settle() {
        {
            std::lock_guard lock(mutex);
            --unanswered;
        }
        arrived.notify_all();
    }

    // Records the request before the handler runs, so WaitForRequests can return while the answer
    // is still being made. The handler is copied under the lock but called outside it, so it may
    // itself use methods that take the mutex. Without a handler the default Reply is sent.
    Reply answer(const RecordedRequest& request) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            ++unanswered;
            h = handler;
        }
        arrived.notify_all();
        return h ? h(request) : Reply{};
    }
};

asio::awaitable<void> TestServer::Impl::accept() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
        if (ec) {
            // Only Stop ends the listening; a connection aborted in the queue or a
            // moment without descriptors must not leave every later client waiting.
            if (stopped || !acceptor.is_open()) co_return;
            // The short pause keeps a lasting error, such as exhausted descriptors, from turning
            // this loop into a busy one.
            asio::steady_timer pause(io, std::chrono::milliseconds(10));
            co_await pause.async_wait(kNoThrow);
            continue;
        }
        uint64_t id;
        {
            std::lock_guard lock(mutex);
            // Counted before the TLS handshake, so connections whose handshake fails are included.
            id = ++connections;
        }
        if (tls) {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
            asio::co_spawn(io, serve(std::move(stream), id), asio::detached);
        } else {
            asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket)), id), asio::detached);
        }
    }
}

template <class Stream>
asio::awaitable<void> TestServer::Impl::serve(Stream stream, uint64_t connection) {
    constexpr bool plain = std::is_same_v<Stream, beast::tcp_stream>;
    // Taken once the stream sits in the coroutine frame, because Stop uses the stored address and
    // it must stay the same while registered.
    Tracked tracked(this, &beast::get_lowest_layer(stream).socket());
    if constexpr (!plain) {
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
        if (ec) co_return;
    }
    // Lives across the loop: bytes read beyond one request are the start of the next and would be
    // lost with a buffer per request.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Raises Beast's default request limit of 1 MB, so that large uploads can be received.
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
        if (ec) break;
        auto& req = parser.get();

        RecordedRequest rec{std::string(req.method_string()), std::string(req.target()),
                            req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1", {}, req.body(), connection};
        for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());

        if constexpr (plain) {
            if (options.tunnel && req.method() == http::verb::connect) {
                // Called to record the CONNECT; the reply is dropped because tunnel writes its own
                // response. It is settled at once, so a long-lived tunnel does not hold up
                // WaitForAnswers.
                answer(rec);
                settle();
                // tunnel moves the socket out of the stream, so nothing may use the stream for I/O
                // afterwards.
                co_await tunnel(stream.socket(), rec.target);
                co_return;
            }
        }

        Reply reply = answer(rec);
        if (reply.delay.count() > 0) {
            // Stays null for TLS, where holdBack just waits out the delay without watching for a
            // close.
            tcp::socket* watched = nullptr;
            if constexpr (plain) watched = &stream.socket();
            if (!co_await holdBack(watched, reply.delay)) {
                settle();
                co_return;
            }
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        // insert, unlike set, keeps repeated names, so a reply can carry two headers of the same
        // name.
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        res.body() = std::move(reply.body);
        // The connection stays open only if the client allows it and the reply does not ask to
        // close.
        res.keep_alive(req.keep_alive() && !reply.close);
        // Derives Content-Length from the body, so the body has to be in place first.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
        // Settled even when the write failed: the answer is then given up, and waiters must not
        // hang on it.
        settle();
        if (wec || !res.keep_alive()) break;
    }
    if constexpr (plain) {
        beast::error_code ignored;
        // Closes the sending side only, which signals the end after the response; the TLS branch
        // performs its closing exchange instead.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        co_await stream.async_shutdown(kNoThrow);
    }
}

// Waits out an answer's delay; false when the client (of a plain connection,
// `socket`) closed meanwhile.
asio::awaitable<bool> TestServer::Impl::holdBack(tcp::socket* socket, std::chrono::milliseconds delay) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(io, delay);
    if (!socket) {
        co_await timer.async_wait(kNoThrow);
        co_return true;
    }
    // Whichever wait finishes first cancels the other. The timer's expiry is unaffected by that,
    // so waiting on it again further down lasts just for the remaining time.
    auto first = timer.async_wait(kNoThrow) || socket->async_wait(tcp::socket::wait_read, kNoThrow);
    auto which = co_await std::move(first);
    if (which.index() == 0) co_return true;
    if (auto [ec] = std::get<1>(which); ec) co_return false;  // Stop closed it
    char byte;
    // The socket becomes readable for new data as well as for a close, and peeking tells them
    // apart: 0 means closed, 1 means data. MSG_PEEK leaves the byte for the next request's read,
    // and MSG_DONTWAIT keeps the server thread from blocking.
    ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        std::lock_guard lock(mutex);
        ++abandoned;
        co_return false;
    }
    // The client sent more (a pipelined request): the answer still comes after the delay.
    co_await timer.async_wait(kNoThrow);
    co_return true;
}

namespace {

// Copies one direction until reading or writing fails. The shared pointers keep both sockets alive
// for as long as either direction runs.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> data;
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(data), kNoThrow);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(data, n), kNoThrow);
        if (wec) break;
    }
    beast::error_code ignored;
    // Passes on the end of the data by closing only the sending side, so the opposite direction
    // can still finish.
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> TestServer::Impl::tunnel(tcp::socket& clientSocket, const std::string& target) {
    // Shared ownership is needed because the detached pump may outlive this coroutine's frame.
    auto client = std::make_shared<tcp::socket>(std::move(clientSocket));
    auto upstream = std::make_shared<tcp::socket>(io);
    Tracked trackedClient(this, client.get()), trackedUpstream(this, upstream.get());
    // Splits at the last colon: "example.com:443" gives host "example.com" and port "443".
    auto colon = target.rfind(':');
    tcp::resolver resolver(io);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), kNoThrow);
    beast::error_code ec = rec;
    // Connects only after a successful lookup; ec then holds the failure of either step and
    // selects the 502 response.
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(*upstream, endpoints, kNoThrow);
    const std::string_view status =
        ec ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(status), kNoThrow);
    if (ec) co_return;
    // One direction runs detached while this coroutine carries the other, so data flows both ways
    // at once.
    asio::co_spawn(io, pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
}

// Everything is configured before the thread starts, so the server thread sees finished settings
// without locking. The TLS and socket calls used here throw on failure, for example when a
// certificate file cannot be loaded.
TestServer::TestServer(Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = options;
    if (options.tls) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(options.tls->certFile);
        impl_->tls->use_private_key_file(options.tls->keyFile, asio::ssl::context::pem);
        if (!options.clientCAFile.empty()) {
            impl_->tls->load_verify_file(options.clientCAFile);
            // With a client CA given, the handshake fails for clients that present no certificate
            // or one that does not verify.
            impl_->tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
    }
    // Port 0 lets the system choose a free port, which is read back after the bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts: run returns as soon as there is no work, which would end
    // the server at once.
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestServer::~TestServer() { Stop(); }

// Must not be called from a handler: the server thread would wait for a task that only it can run.
// Repeated calls return at once, so the destructor does nothing after an explicit Stop.
void TestServer::Stop() {
    if (impl_->stopped.exchange(true)) return;
    // Close the listener and every connection on the server thread, then end it.
    std::promise<void> closed;
    asio::post(impl_->io, [impl = impl_.get(), &closed] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        // Closing makes pending operations complete with errors later, from the event loop, so no
        // connection leaves the set during this iteration.
        for (tcp::socket* s : impl->sockets) s->close(ignored);
        closed.set_value();
    });
    // The posted task refers to the local promise, so this frame has to stay until the task has
    // run.
    closed.get_future().wait();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t TestServer::Port() const { return impl_->port; }

std::string TestServer::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string TestServer::URL(std::string_view path) const {
    return (impl_->tls ? "https://" : "http://") + HostPort() + std::string(path);
}

// Applies from the next request on; a call already under way continues with its own copy.
void TestServer::SetHandler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> TestServer::Requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// On timeout it returns whatever has been recorded, so the caller has to check the size. The count
// starts again after ClearRequests.
std::vector<RecordedRequest> TestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
    return impl_->requests;
}

uint64_t TestServer::Connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

// True at once when nothing is pending, even before the first request has arrived; wait for the
// request first. False means the timeout passed.
bool TestServer::WaitForAnswers(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->unanswered == 0; });
}

uint64_t TestServer::Abandoned() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

// Leaves the counters alone, since requests still being answered must settle against `unanswered`.
void TestServer::ClearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace brindle::testhttp
