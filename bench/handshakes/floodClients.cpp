/*
 * Drives two loads from coroutines: lasting WebSocket connections that time their pings, and short
 * TLS connections made in a loop. Each io_context is run by one thread and a Pinger stays on one
 * context, so its fields need no lock; the Tally and the atomic flags and counts are what crosses
 * threads. OpenPingers must succeed before StartPings, because the read and ping coroutines need
 * an upgraded stream. ScrapeMetrics stands apart and uses blocking calls on the caller's thread.
 */
#include "floodClients.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <tuple>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace handshakes {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
// Awaited operations return their error_code in a tuple instead of throwing, so a failed connect
// or a cancelled wait is handled as an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kPongWait = std::chrono::seconds(10);

int64_t microsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// A socket bound to `source` whose port is chosen at connect time, so that the
// kernel may reuse the ports of connections in TIME_WAIT (loopback allows it by
// default) and a flood of short connections does not run out of ports.
tcp::socket boundSocket(const asio::any_io_executor& exec, const asio::ip::address& source) {
    tcp::socket socket(exec);
    socket.open(tcp::v4());
    // Must be set before bind: binding to port 0 would otherwise reserve a port at once.
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    socket.bind({source, 0});
    return socket;
}

// One established connection that pings: the next ping goes out pingMillis
// after the previous pong (or after 10 s without one).
struct Pinger {
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    Pinger(asio::io_context& io, ssl::context& tls) : ws(io, tls), pong(io) {}
    Stream ws;
    asio::steady_timer pong;  // ended early by the pong that answers the ping in flight
    std::string payload;      // of the ping in flight
    // Starts true so that a pong arriving before the first ping is ignored.
    bool answered = true;
    bool broken = false;
};

}  // namespace

void Tally::AddPing(int64_t micros) {
    std::lock_guard lock(mu_);
    ping_.Add(micros);
}

void Tally::AddHandshake(int64_t micros) {
    std::lock_guard lock(mu_);
    handshake_.Add(micros);
}

std::pair<LatencyHistogram, LatencyHistogram> Tally::Take() {
    std::lock_guard lock(mu_);
    // Both histograms are swapped out under one lock, so a sample falls into exactly one reading.
    return {std::exchange(ping_, {}), std::exchange(handshake_, {})};
}

struct Clients::Impl {
    Impl(const ClientOptions& o, Tally& t) : options(o), tally(t) {
        tls.set_verify_mode(ssl::verify_none);  // the flood's cost is the server's; the clients check nothing
        for (int i = 0; i < options.threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
        // Without a guard, run() would return at once, since no coroutine has been spawned yet.
        for (auto& io : contexts) guards.emplace_back(io->get_executor());
        for (auto& io : contexts) threads.emplace_back([&ctx = *io] { ctx.run(); });
    }

    ~Impl() { Stop(); }

    // Can run twice, from Clients::Stop and again from the destructor: the second pass finds no
    // guards or threads left. Stopping the contexts makes run() return without waiting for pending
    // reads and timers, so the joins do not hang on open connections.
    void Stop() {
        flooding = false;
        pinging = false;
        guards.clear();
        for (auto& io : contexts) io->stop();
        for (auto& t : threads) t.join();
        threads.clear();
    }

    asio::io_context& context(int i) { return *contexts[static_cast<size_t>(i) % contexts.size()]; }
    tcp::endpoint server() const { return {asio::ip::make_address_v4("127.0.0.1"), options.port}; }

    // TLS, then the upgrade on /vode (document sharing: no subprotocol offered).
    awaitable<void> open(std::shared_ptr<Pinger> p) {
        auto socket = boundSocket(co_await asio::this_coro::executor, asio::ip::make_address("127.0.0.1"));
        beast::get_lowest_layer(p->ws).socket() = std::move(socket);
        auto [cec] = co_await beast::get_lowest_layer(p->ws).async_connect(server(), kTuple);
        if (!cec) {
            auto [hec] = co_await p->ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
            beast::get_lowest_layer(p->ws).expires_never();
            if (!hec) {
                auto [wec] = co_await p->ws.async_handshake("localhost", "/vode", kTuple);
                if (!wec) {
                    ++opened;
                    co_return;
                }
            }
        }
        // Each attempt raises exactly one of opened and failedOpen; OpenPingers relies on their
        // sum to know when all have finished.
        ++failedOpen;
    }

    // Reads whatever comes (the pongs reach the control callback on the way).
    awaitable<void> read(std::shared_ptr<Pinger> p) {
        beast::flat_buffer buffer;
        // The callback is stored inside p->ws, so it captures a raw pointer; a shared_ptr would
        // form a cycle and keep the Pinger alive for good.
        p->ws.control_callback([this, p = p.get()](websocket::frame_type kind, std::string_view payload) {
            // The payload check drops late pongs: if ping "7" timed out and "8" is in flight, a
            // pong carrying "7" must not count as the answer to "8".
            if (kind != websocket::frame_type::pong || p->answered || payload != p->payload) return;
            p->answered = true;
            p->pong.cancel();
        });
        for (;;) {
            auto [ec, n] = co_await p->ws.async_read(buffer, kTuple);
            if (ec) break;
            buffer.clear();
        }
        // Set before the cancel, which wakes ping() from either of its waits. If that was the
        // pause between pings, one more ping is tried, counted as lost, and the loop ends.
        p->broken = true;
        p->pong.cancel();
    }

    awaitable<void> ping(std::shared_ptr<Pinger> p) {
        for (uint64_t seq = 0; pinging && !p->broken; ++seq) {
            // The same timer serves first as the pause between pings and then as the deadline for
            // the pong.
            p->pong.expires_after(std::chrono::milliseconds(options.pingMillis));
            co_await p->pong.async_wait(kTuple);
            p->payload = std::to_string(seq);
            // The payload and this flag must be in place before the ping is sent, as the callback
            // compares against them.
            p->answered = false;
            p->pong.expires_after(kPongWait);
            const auto sent = Clock::now();
            auto [ec] = co_await p->ws.async_ping(websocket::ping_data(p->payload), kTuple);
            // The pong may arrive before async_ping completes. Its cancel then finds nobody
            // waiting, and without this check the coroutine would sleep out the full 10 s.
            if (!ec && !p->answered) co_await p->pong.async_wait(kTuple);
            // The flag decides, not the wait's result, because a broken connection cancels the
            // timer just as a pong does.
            if (p->answered) {
                tally.AddPing(microsSince(sent));
                ++tally.pings;
            } else {
                ++tally.pingsLost;
            }
        }
    }

    // Connects, completes a TLS handshake and hangs up, again and again.
    awaitable<void> flood(asio::ip::address source) {
        auto exec = co_await asio::this_coro::executor;
        while (flooding) {
            const auto start = Clock::now();
            // A TLS stream serves one session only, so each round builds a new one.
            ssl::stream<tcp::socket> stream(boundSocket(exec, source), tls);
            auto [cec] = co_await stream.next_layer().async_connect(server(), kTuple);
            // Carries a connect error into the check below, so a failed attempt counts once
            // whichever step failed.
            boost::system::error_code hec = cec;
            if (!cec) std::tie(hec) = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
            if (hec) {
                ++tally.handshakeFailures;
            } else {
                tally.AddHandshake(microsSince(start));
                ++tally.handshakes;
            }
            boost::system::error_code ignored;
            // Closes the TCP connection without a TLS shutdown; the overload taking an error_code
            // keeps a failing close from throwing out of the loop.
            stream.next_layer().close(ignored);
        }
    }

    const ClientOptions options;
    Tally& tally;
    ssl::context tls{ssl::context::tls_client};
    std::atomic<bool> flooding{false};
    std::atomic<bool> pinging{true};
    std::atomic<int> opened{0};
    std::atomic<int> failedOpen{0};
    std::vector<std::unique_ptr<asio::io_context>> contexts;  // before the pingers: they outlive them
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Pinger>> pingers;
};

Clients::Clients(const ClientOptions& options, Tally& tally) : impl_(std::make_unique<Impl>(options, tally)) {}

Clients::~Clients() = default;

bool Clients::OpenPingers() {
    for (int i = 0; i < impl_->options.connections; ++i) {
        auto& io = impl_->context(i);
        auto p = std::make_shared<Pinger>(io, impl_->tls);
        impl_->pingers.push_back(p);
        asio::co_spawn(io, impl_->open(p), asio::detached);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Waits until every attempt has ended, well or badly: with 49 opened and 1 failed of 50, the
    // loop stops and the result is false.
    while (impl_->opened + impl_->failedOpen < impl_->options.connections && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return impl_->opened == impl_->options.connections;
}

void Clients::StartPings() {
    for (auto& p : impl_->pingers) {
        auto exec = p->pong.get_executor();
        // The reader is spawned first so that the control callback is installed before a ping goes
        // out; pongs are only noticed while a read is pending.
        asio::co_spawn(exec, impl_->read(p), asio::detached);
        asio::co_spawn(exec, impl_->ping(p), asio::detached);
    }
}

void Clients::StartFlood() {
    // Set before spawning, since a flooder that finds it false ends at once.
    impl_->flooding = true;
    for (int i = 0; i < impl_->options.flooders; ++i) {
        // With 3 addresses, flooders 0, 1, 2, 3 use .2, .3, .4, .2. The address count must be at
        // least 1, or the modulo divides by zero.
        auto source = asio::ip::make_address_v4(fmt::format("127.0.0.{}", 2 + i % impl_->options.addresses));
        asio::co_spawn(impl_->context(i), impl_->flood(source), asio::detached);
    }
}

void Clients::StopFlood() { impl_->flooding = false; }

void Clients::Stop() { impl_->Stop(); }

std::map<std::string, double> ScrapeMetrics(uint16_t port) {
    std::map<std::string, double> out;
    asio::io_context io;
    beast::tcp_stream stream(io);
    boost::system::error_code ec;
    stream.expires_after(std::chrono::seconds(5));
    stream.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return out;
    http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (!ec) http::read(stream, buffer, res, ec);
    if (ec || res.result() != http::status::ok) return out;
    std::string_view body = res.body();
    while (!body.empty()) {
        std::string_view line = body.substr(0, body.find('\n'));
        // Skips the newline too; the min covers a last line without one, where size + 1 would pass
        // the end.
        body.remove_prefix(std::min(body.size(), line.size() + 1));
        // Splits at the last space because label values may contain spaces: x{a="b c"} 4 gives the
        // key x{a="b c"} and the value 4.
        auto space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string_view::npos) continue;
        out[std::string(line.substr(0, space))] = std::strtod(std::string(line.substr(space + 1)).c_str(), nullptr);
    }
    return out;
}

}  // namespace handshakes
