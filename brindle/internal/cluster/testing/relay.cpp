/*
 * Forwards TCP bytes between loopback clients and a target server, and disturbs them on demand. An
 * accept loop starts one coroutine for each client, which connects to the target and then runs two
 * pumps, one for each direction. All of them run on one thread, and the switches called from other
 * threads are posted to it, so the mode, the delay and the list of pairs need no lock. The
 * destructor closes the sockets, stops the loop and joins the thread.
 */
#include "brindle/internal/cluster/testing/relay.hpp"

#include <array>
#include <atomic>
#include <list>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "brindle/internal/cluster/testing/redisServer.hpp"

namespace brindle::cluster::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

// With this token an error comes back as the first tuple element instead of an exception, so the
// loops below can branch on it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A delay is not a mode of its own: it is Pass with a non-zero `delay`.
enum class Mode { Pass, Cut, BlackHole };

// One client connection and its upstream; either side closing closes both.
struct Pair {
    explicit Pair(asio::io_context& io) : client(io), upstream(io) {}
    void close() {
        // Closing the sockets ends pending reads and writes, but a pump waiting on a timer has
        // none; it finds this flag when it wakes.
        closed = true;
        boost::system::error_code ignored;
        client.close(ignored);
        upstream.close(ignored);
    }
    tcp::socket client, upstream;
    bool closed = false;
    int pumps = 2;  // the directions still running
};

}  // namespace

// Everything below runs on the relay's thread, apart from the atomics.
struct Relay::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    tcp::endpoint target;
    // Cancelled on every switch, so that held pumps look at the mode again.
    asio::steady_timer changed{io, asio::steady_timer::time_point::max()};
    Mode mode = Mode::Pass;
    std::chrono::milliseconds delay{0};
    // The running coroutines own the pairs. The list only lets Cut and the destructor reach them,
    // and expired entries are dropped when the next connection is added.
    std::list<std::weak_ptr<Pair>> pairs;
    std::atomic<std::size_t> open{0};
    std::thread thread;

    void set(Mode m, std::chrono::milliseconds d) {
        // Only queued here: the caller may return before the switch has taken effect. The captured
        // pointer keeps the Impl alive until the handler has run.
        asio::post(io, [self = shared_from_this(), m, d] {
            self->mode = m;
            self->delay = d;
            if (m == Mode::Cut) {
                for (auto& w : self->pairs) {
                    if (auto p = w.lock()) p->close();
                }
            }
            // The timer never expires in practice and serves as a signal: cancelling it wakes the
            // held pumps, which find the new mode already set. It is then set to the far future
            // again for the next wait.
            self->changed.cancel();
            self->changed.expires_at(asio::steady_timer::time_point::max());
        });
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto p = std::make_shared<Pair>(io);
            auto [ec] = co_await acceptor.async_accept(p->client, kTuple);
            // Closing the acceptor ends the loop; after another error, such as a client that has
            // already gone, it goes on accepting.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            if (mode == Mode::Cut) {
                p->close();
                continue;
            }
            asio::co_spawn(io, relay(p), asio::detached);
        }
    }

    asio::awaitable<void> relay(std::shared_ptr<Pair> p) {
        auto [ec] = co_await p->upstream.async_connect(target, kTuple);
        if (ec || p->closed) {
            p->close();
            co_return;
        }
        pairs.remove_if([](const std::weak_ptr<Pair>& w) { return w.expired(); });
        pairs.push_back(p);
        // Counted once the target has answered, so a connection still being set up is not in
        // Connections().
        open.fetch_add(1);
        asio::co_spawn(io, pump(p, p->upstream, p->client), asio::detached);
        co_await pump(p, p->client, p->upstream);
    }

    // `from` and `to` refer to sockets inside the pair, so the pump holds its own shared pointer
    // to keep them alive. It carries one chunk of at most 16384 bytes at a time; while that is
    // held, further bytes wait in the system's socket buffers.
    asio::awaitable<void> pump(std::shared_ptr<Pair> p, tcp::socket& from, tcp::socket& to) {
        std::array<char, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
            // A close is held like data: the far side hears of it after Pass.
            while (ec && mode == Mode::BlackHole && !p->closed) co_await changed.async_wait(kTuple);
            if (ec || p->closed) break;
            const auto readAt = std::chrono::steady_clock::now();
            while (mode == Mode::BlackHole && !p->closed) co_await changed.async_wait(kTuple);
            if (p->closed) break;
            if (delay.count() > 0) {
                // The delay counts from the read, not from the release. A chunk read at 0 ms and
                // held until Delay(200ms) is called at 500 ms was due at 200 ms, so it goes out at
                // once.
                asio::steady_timer wait(io, readAt + delay);
                co_await wait.async_wait(kTuple);
            }
            auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
            if (wec || p->closed) break;
        }
        // The first pump to end closes both sockets, which makes the other one end too. `pumps`
        // goes from 2 to 1 to 0, so the connection is subtracted once.
        p->close();
        if (--p->pumps == 0) open.fetch_sub(1);
    }
};

Relay::Relay(uint16_t targetPort, std::string targetHost) : impl_(std::make_shared<Impl>()) {
    // make_address takes a numeric address only; a host name makes it throw.
    impl_->target = tcp::endpoint(asio::ip::make_address(targetHost), targetPort);
    // FreePort returns a port that was free a moment ago, and another process may take it before
    // the bind. Each round therefore tries a new one, and the 51st failure throws.
    for (int attempt = 0;; ++attempt) {
        boost::system::error_code ec;
        impl_->acceptor.open(tcp::v4(), ec);
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        impl_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), FreePort()), ec);
        if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
        impl_->acceptor.close(ec);
        if (attempt == 50) throw std::runtime_error("relay: no free loopback port");
    }
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

Relay::~Relay() {
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& w : impl->pairs) {
            if (auto p = w.lock()) p->close();
        }
        // Pumps may still be waiting on the timer that never expires, so run() is told to return;
        // otherwise the join below would not end.
        impl->io.stop();
    });
    impl_->thread.join();
}

uint16_t Relay::Port() const { return impl_->acceptor.local_endpoint().port(); }
// Pass also sets the delay to zero, so after Delay(200ms) it makes bytes flow at once. Delay in
// turn ends a Cut or a BlackHole.
void Relay::Pass() { impl_->set(Mode::Pass, std::chrono::milliseconds(0)); }
void Relay::Cut() { impl_->set(Mode::Cut, std::chrono::milliseconds(0)); }
void Relay::BlackHole() { impl_->set(Mode::BlackHole, std::chrono::milliseconds(0)); }
void Relay::Delay(std::chrono::milliseconds d) { impl_->set(Mode::Pass, d); }
std::size_t Relay::Connections() const { return impl_->open.load(); }

}  // namespace brindle::cluster::testing
