#include "brindle/internal/http/listener.hpp"

#include <cctype>
#include <cerrno>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brindle/internal/http/beast.hpp"
#include "brindle/internal/websocket/pch.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::integratedServer {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "listen tcp :3001: bind: address already in use", keeping the errno.
Error systemError(uint16_t port, std::string_view step, const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    int sysErrno = ec.category() == boost::system::system_category() ? ec.value() : 0;
    return Error(fmt::format("listen tcp :{}: {}: {}", port, step, text), sysErrno);
}

// Accept errors that pass when the process gets descriptors or memory back.
bool outOfResources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Events told on the "error" logger at most once per period, the last one's
// text with how many happened since the last line. A line that cannot be written
// (the log file needs a descriptor too) is tried again at the next event, or at
// the next accept once descriptors are back.
class ThrottledLine {
public:
    ThrottledLine(std::chrono::milliseconds period, std::string_view counted) : period_(period), counted_(counted) {}

    void Count(std::string text) {
        ++untold_;
        text_ = std::move(text);
        Tell();
    }

    void Tell() {
        if (untold_ == 0) return;
        auto now = std::chrono::steady_clock::now();
        if (told_ && now - *told_ < period_) return;
        logger::Writer* w = logger::GetWriter("error");
        if (w == nullptr) return;
        if (w->Write(fmt::format("{} ({} since the last report: {})\n", text_, counted_, untold_)).err) return;
        untold_ = 0;
        told_ = now;
    }

private:
    std::chrono::milliseconds period_;
    std::string_view counted_;
    uint64_t untold_ = 0;
    std::string text_;
    std::optional<std::chrono::steady_clock::time_point> told_;
};

// The refusals of one listener: one throttled line per reason.
class Refusals {
public:
    Refusals(uint16_t port, std::chrono::milliseconds period)
        : port_(port), full_(period, "refused connections"), perAddress_(period, "refused connections") {}

    void Count(const ConnectionLimits& limits, Refusal why, const asio::ip::address& peer) {
        if (why == Refusal::MaxConnections) {
            full_.Count(fmt::format("connection on port {} refused: maxConnections ({}) reached", port_,
                                    limits.MaxConnections()));
        } else {
            perAddress_.Count(fmt::format("connection on port {} refused: {} has maxUnidentifiedPerAddress ({}) "
                                          "connections not yet identified",
                                          port_, peer.to_string(), limits.MaxUnidentifiedPerAddress()));
        }
    }
    void Tell() {
        full_.Tell();
        perAddress_.Tell();
    }

private:
    uint16_t port_;
    ThrottledLine full_;
    ThrottledLine perAddress_;
};

void reportSessionEnd(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        fmt::print(stderr, "connection failed: {}\n", x.what());
    } catch (...) {
        fmt::print(stderr, "connection failed\n");
    }
}

// Opens `acceptor` and binds it to `endpoint` (IPv6 with IPv4 mapped in);
// returns the step that failed ("socket" or "bind"), or nothing.
std::string_view openAndBind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return "socket";
    boost::system::error_code ignored;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(endpoint, ec);
    if (ec) return "bind";
    return {};
}

// A server context with the certificate chain and its key.
Result<std::shared_ptr<ssl::context>> serverContext(const ListenerTLS& tls) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    context->use_certificate_chain(asio::buffer(tls.certPem), ec);
    if (!ec) context->use_private_key(asio::buffer(tls.keyPem), ssl::context::pem, ec);
    if (ec) return {nullptr, Error(fmt::format("tls: {}", ec.message()))};
    return {std::move(context), {}};
}

}  // namespace

bool RetryBindOnIPv4(int bindErrno) { return bindErrno == EADDRNOTAVAIL || bindErrno == EAFNOSUPPORT; }

struct Listener::Impl {
    Impl(Router& r, Hub& h) : acceptor(*contexts.front()), router(r), hub(h) {}

    // One io_context per io thread, each run by its thread alone: a connection
    // lives on one of them, so its handlers run one at a time without a strand and
    // threads do not share one scheduler's lock. The first holds the acceptor.
    std::vector<std::unique_ptr<asio::io_context>> contexts = oneContext();
    size_t nextContext = 0;  // accept loop only: where the next connection goes
    std::mutex mu;           // guards contexts' growth in Serve against Stop
    bool stopRequested = false;
    tcp::acceptor acceptor;
    // The context new TLS connections take; replaced whole on a reload, while
    // connections already open keep the one they started with.
    std::mutex tlsMu;  // guards tls; written by Bind and ReloadTLS, read by each accept
    std::shared_ptr<ssl::context> tls;
    Router& router;
    Hub& hub;
    ConnectionLimits* limits = nullptr;  // none on the monitoring port
    uint16_t port = 0;
    Error ended;  // written by the accept loop before it stops the io_contexts
    bool acceptClosed = false;  // on the acceptor's io thread only: StopAccepting closed the port

    static std::vector<std::unique_ptr<asio::io_context>> oneContext() {
        std::vector<std::unique_ptr<asio::io_context>> v;
        v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }

    void stopAll() {
        std::lock_guard lock(mu);
        stopRequested = true;
        for (auto& ctx : contexts) ctx->stop();
    }

    // Connections take the io threads in turn.
    asio::any_io_executor nextExecutor() {
        auto& ctx = *contexts[nextContext];
        nextContext = (nextContext + 1) % contexts.size();
        return ctx.get_executor();
    }

    std::shared_ptr<ssl::context> currentTLS() {
        std::lock_guard lock(tlsMu);
        return tls;
    }

    asio::awaitable<void> serveTLS(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<ssl::context> context,
                                   std::shared_ptr<ConnectionTicket> ticket) {
        TLSStream stream(std::move(socket), *context);
        // A peer that never completes the handshake holds the connection no longer
        // than one that never completes a request's header; the wait for a
        // handshake slot is part of that time.
        const auto deadline = std::chrono::steady_clock::now() + hub.Settings().requestHeaderWait;
        if (ticket && !co_await ticket->AwaitHandshakeSlot(deadline)) co_return;
        beast::get_lowest_layer(stream).expires_at(deadline);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (ticket) ticket->HandshakeDone();
        if (ec) co_return;
        co_await ServeHttp(std::move(stream), router, hub, peer, std::move(ticket));
    }

    // The connection's share of the limits, or none when it is refused (and told).
    // Without limits (the monitoring port) every connection is taken, with no ticket.
    std::optional<std::shared_ptr<ConnectionTicket>> admit(const tcp::endpoint& peer, Refusals& refusals) {
        if (limits == nullptr) return std::shared_ptr<ConnectionTicket>();
        const auto address = NormalizeAddress(peer.address());
        auto admitted = limits->Admit(address, router.Allowed(address.to_string()));
        if (admitted.ticket) return std::move(admitted.ticket);
        refusals.Count(*limits, admitted.refusal, address);
        return std::nullopt;
    }

    asio::awaitable<void> acceptLoop() {
        ThrottledLine failed(hub.Settings().acceptFailureLogPeriod, "failed accepts");
        Refusals refusals(port, hub.Settings().acceptFailureLogPeriod);
        auto backoff = std::chrono::milliseconds(5);
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(nextExecutor(), kTuple);
            if (ec == asio::error::operation_aborted || acceptClosed) co_return;
            // A peer that gave up while queued: nothing to tell.
            if (ec == asio::error::connection_aborted) continue;
            if (ec && outOfResources(ec)) {
                // The queued peer stays queued: accepting again at once would only
                // fail again, so wait, longer each time, until resources are back.
                hub.CountAcceptFailure();
                failed.Count(fmt::format("accept on port {} failed: {}", port, ec.message()));
                asio::steady_timer pause(acceptor.get_executor(), backoff);
                co_await pause.async_wait(kTuple);
                if (acceptClosed) co_return;
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            if (ec) {
                ended = systemError(port, "accept", ec);
                stopAll();
                co_return;
            }
            failed.Tell();
            refusals.Tell();
            backoff = std::chrono::milliseconds(5);
            boost::system::error_code pec;
            tcp::endpoint peer = socket.remote_endpoint(pec);
            if (pec) continue;
            // A refused connection is closed at once, before a byte is read: an
            // answer would cost a TLS handshake, which is what the limits spare.
            auto ticket = admit(peer, refusals);
            if (!ticket) continue;
            // Frames leave as soon as they are written: a small frame held back
            // waiting for the peer's delayed ACK would add tens of milliseconds.
            socket.set_option(tcp::no_delay(true), pec);
            auto exec = socket.get_executor();
            if (auto context = currentTLS()) {
                asio::co_spawn(exec, serveTLS(std::move(socket), peer, std::move(context), std::move(*ticket)),
                               reportSessionEnd);
            } else {
                asio::co_spawn(exec, ServeHttp(PlainStream(std::move(socket)), router, hub, peer, std::move(*ticket)),
                               reportSessionEnd);
            }
        }
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// An io_context destroyed while connections are still open destroys their
// coroutine frames after its own services are gone. A stopped listener therefore
// closes its port and is kept, idle, until the process ends: tests stop servers,
// production never does.
Listener::~Listener() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    static std::mutex mu;  // guards kept; written by listeners as they go
    static auto* kept = new std::vector<std::unique_ptr<Impl>>();
    std::lock_guard lock(mu);
    kept->push_back(std::move(impl_));
}

Result<std::shared_ptr<Listener>> Listener::Bind(uint16_t port, Router& router, Hub& hub, const ListenerTLS* tls,
                                                 ConnectionLimits* limits, std::optional<asio::ip::address> at) {
    auto impl = std::make_unique<Impl>(router, hub);
    impl->limits = limits;
    if (tls) {
        auto [context, err] = serverContext(*tls);
        if (err) return {nullptr, err};
        impl->tls = std::move(context);
    }
    // All interfaces: [::] with IPv4 mapped in, or 0.0.0.0 on a host without IPv6.
    auto& acceptor = impl->acceptor;
    boost::system::error_code ec;
    const tcp::endpoint endpoint(at.value_or(asio::ip::address(asio::ip::address_v6::any())), port);
    std::string_view failed = openAndBind(acceptor, endpoint, ec);
    bool retryOnIPv4 = !at && (failed == "socket" ||
                               (failed == "bind" && ec.category() == boost::system::system_category() &&
                                RetryBindOnIPv4(ec.value())));
    if (retryOnIPv4) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        failed = openAndBind(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    }
    if (!failed.empty()) return {nullptr, systemError(port, failed, ec)};
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {nullptr, systemError(port, "listen", ec)};
    impl->port = acceptor.local_endpoint().port();
    return {std::shared_ptr<Listener>(new Listener(std::move(impl))), {}};
}

uint16_t Listener::Port() const { return impl_->port; }

Error Listener::ReloadTLS(const ListenerTLS& tls) {
    if (!impl_->currentTLS()) return Error("the listener serves plain HTTP: there is no certificate to reload");
    auto [context, err] = serverContext(tls);
    if (err) return err;
    std::lock_guard lock(impl_->tlsMu);
    impl_->tls = std::move(context);
    return {};
}

std::string Listener::Address() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    if (ec) return fmt::format(":{}", impl_->port);
    auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Error Listener::Serve(unsigned threads) {
    auto& impl = *impl_;
    {
        // Served only once; the contexts are fixed before the first accept.
        std::lock_guard lock(impl.mu);
        while (impl.contexts.size() < std::max(threads, 1u)) impl.contexts.push_back(std::make_unique<asio::io_context>(1));
        if (impl.stopRequested) return Error("the server was stopped");
    }
    asio::co_spawn(*impl.contexts.front(), impl.acceptLoop(), asio::detached);
    // A context runs until Stop, with or without connections.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& ctx : impl.contexts) work.push_back(asio::make_work_guard(*ctx));
    std::vector<std::thread> pool;
    for (size_t i = 1; i < impl.contexts.size(); ++i) pool.emplace_back([ctx = impl.contexts[i].get()] { ctx->run(); });
    impl.contexts.front()->run();
    for (auto& t : pool) t.join();
    if (impl.ended) return impl.ended;
    return Error("the server was stopped");
}

void Listener::Stop() { impl_->stopAll(); }

void Listener::StopAccepting(std::chrono::steady_clock::time_point deadline) {
    // The acceptor belongs to its io thread: closed there.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(*impl_->contexts.front(), [impl = impl_.get(), closed] {
        impl->acceptClosed = true;
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        closed->set_value();
    });
    done.wait_until(deadline);
}

}  // namespace brindle::integratedServer
