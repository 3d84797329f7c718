#include <array>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "brindle/internal/http/beast.hpp"
#include "brindle/internal/websocket/pch.hpp"

namespace brindle::integratedServer {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// A body over this size is refused with 413 and the connection closed.
constexpr uint64_t kMaxBodyBytes = 10 * 1024 * 1024;
// The request line and headers together, as much as common servers accept.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;

std::string httpDate() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

helper::HttpRequest toRecord(const Request& req, const asio::ip::tcp::endpoint& peer) {
    helper::HttpRequest r;
    r.method = std::string(req.method_string());
    std::tie(r.path, r.rawQuery) = SplitTarget(req.target());
    r.protocol = fmt::format("HTTP/{}.{}", req.version() / 10, req.version() % 10);
    for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
    r.body = req.body();
    r.remoteIP = NormalizeAddress(peer.address()).to_string();
    r.remotePort = peer.port();
    return r;
}

http::response<http::string_body> toMessage(const helper::HttpResponse& res, unsigned version, bool keepAlive) {
    http::response<http::string_body> msg{static_cast<http::status>(res.status), version};
    msg.set(http::field::date, httpDate());
    if (!res.contentType.empty()) msg.set(http::field::content_type, res.contentType);
    for (const auto& [name, value] : res.headers) msg.insert(name, value);
    msg.body() = res.body;
    msg.keep_alive(keepAlive);
    msg.prepare_payload();
    return msg;
}

// The plain-text error replies that the server writes itself.
helper::HttpResponse plainError(int status, std::string body) {
    helper::HttpResponse res;
    res.status = status;
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.body = std::move(body);
    return res;
}

// The answer on a WebSocket path to a request that is not a bodiless upgrade.
helper::HttpResponse upgradeRefusal() {
    auto res = plainError(400, "Bad Request\n");
    res.headers.emplace_back("Sec-Websocket-Version", "13");
    return res;
}

// The access line of an upgraded connection, written when the connection ends;
// nothing for the paths that the access log leaves out.
std::function<void(int)> accessAtEnd(const Router& router, const helper::HttpRequest& record,
                                     std::chrono::steady_clock::time_point start) {
    auto kept = router.AccessRecord(record);
    if (!kept) return {};
    return [&router, kept = std::move(*kept), start](int status) {
        router.LogAccess(kept, status, std::chrono::steady_clock::now() - start);
    };
}

asio::awaitable<void> shutdown(PlainStream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
}

asio::awaitable<void> shutdown(TLSStream& stream) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(kTuple);
}

// The error replies to a request that could not be read; none for the others
// (a closed connection, a time limit), which end without an answer.
std::optional<helper::HttpResponse> readRefusal(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return plainError(413, "413 Request Entity Too Large");
    if (ec == http::error::header_limit) return plainError(431, "431 Request Header Fields Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        return plainError(400, "400 Bad Request");
    }
    return std::nullopt;
}

// The answer to a request whose body (or the rest of it) stays unread, and then
// the end of the connection: what follows in the stream would otherwise be read as
// the next request. The peer may still be sending; what arrives for `linger` is
// read into a small scratch buffer and dropped, so that closing with unread bytes
// does not reset the connection before the peer has read the answer.
template <class Stream>
asio::awaitable<void> answerAndClose(Stream& stream, const helper::HttpResponse& res, unsigned version,
                                     std::chrono::milliseconds linger) {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(linger);
    auto [wec, wn] = co_await http::async_write(stream, toMessage(res, version, false), kTuple);
    if (wec) co_return;
    co_await shutdown(stream);
    lowest.expires_after(linger);
    std::array<char, 4096> scratch;
    for (;;) {
        auto [ec, n] = co_await lowest.async_read_some(asio::buffer(scratch), kTuple);
        if (ec) break;
    }
}

// Ends the connection after a request could not be read, with its error reply when
// it has one.
template <class Stream>
asio::awaitable<void> endAfterReadError(Stream& stream, const boost::system::error_code& ec,
                                        std::chrono::milliseconds linger) {
    if (auto refusal = readRefusal(ec)) {
        co_await answerAndClose(stream, *refusal, 11, linger);
    } else {
        co_await shutdown(stream);
    }
}

}  // namespace

std::string FormatPeer(const asio::ip::tcp::endpoint& peer) {
    auto a = NormalizeAddress(peer.address());
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), peer.port())
                     : fmt::format("{}:{}", a.to_string(), peer.port());
}

template <class Stream>
asio::awaitable<void> ServeHttp(Stream stream, Router& router, Hub& hub, asio::ip::tcp::endpoint peer,
                                std::shared_ptr<ConnectionTicket> ticket) {
    const HubSettings& settings = hub.Settings();
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxBodyBytes);
        parser.header_limit(kMaxHeaderBytes);
        // Read the next request's header within its time limit.
        lowest.expires_after(settings.requestHeaderWait);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
        if (ec) {
            co_await endAfterReadError(stream, ec, settings.closeWait);
            co_return;
        }
        auto start = std::chrono::steady_clock::now();
        helper::HttpRequest record = toRecord(parser.get(), peer);
        const UpgradeRoute* route = router.FindUpgrade(record);

        // What the header alone decides, before a byte of a declared body is read:
        // requests on the WebSocket paths carry no body (400), and the address guard
        // refuses its peers (403) without buffering what they send.
        if (!parser.is_done() && (route || router.Refused(record))) {
            helper::HttpResponse refusal;
            if (route) {
                refusal = upgradeRefusal();
                router.LogAccess(record, refusal.status, std::chrono::steady_clock::now() - start);
            } else {
                refusal = co_await router.Serve(std::move(record));
            }
            co_await answerAndClose(stream, refusal, parser.get().version(), settings.closeWait);
            co_return;
        }

        // Then the body, within its own time limit.
        lowest.expires_after(settings.requestBodyWait);
        std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
        // Neither a WebSocket connection nor a handler is bound by these limits.
        lowest.expires_never();
        if (ec) {
            co_await endAfterReadError(stream, ec, settings.closeWait);
            co_return;
        }
        Request req = parser.release();
        record.body = std::move(req.body());

        if (route) {
            if (websocket::is_upgrade(req) && ticket && ticket->InReserve()) {
                // The reserve is kept for the suite's HTTP calls, not for WebSocket connections.
                ticket->CountReserveRefusal();
                auto refusal = plainError(503, "503 Service Unavailable");
                router.LogAccess(record, refusal.status, std::chrono::steady_clock::now() - start);
                co_await answerAndClose(stream, refusal, req.version(), settings.closeWait);
                co_return;
            }
            if (websocket::is_upgrade(req)) {
                // The connection leaves this task, which ends here: its buffer, parser
                // and copies of the request are not kept for the connection's life.
                auto ended = accessAtEnd(router, record, start);
                StartWebSocket(std::move(stream), std::move(req), *route, hub, FormatPeer(peer), std::move(ended),
                               std::move(ticket));
                co_return;
            }
            auto refusal = upgradeRefusal();
            router.LogAccess(record, refusal.status, std::chrono::steady_clock::now() - start);
            auto [wec, wn] = co_await http::async_write(stream, toMessage(refusal, req.version(), req.keep_alive()), kTuple);
            if (wec || !req.keep_alive()) break;
            continue;
        }

        helper::HttpResponse res = co_await router.Serve(std::move(record));
        // While the server stops, a connection ends after its answer.
        const bool keepAlive = req.keep_alive() && !hub.GoingAway();
        auto [wec, wn] = co_await http::async_write(stream, toMessage(res, req.version(), keepAlive), kTuple);
        if (wec || !keepAlive) break;
    }
    co_await shutdown(stream);
}

template asio::awaitable<void> ServeHttp<PlainStream>(PlainStream, Router&, Hub&, asio::ip::tcp::endpoint,
                                                      std::shared_ptr<ConnectionTicket>);
template asio::awaitable<void> ServeHttp<TLSStream>(TLSStream, Router&, Hub&, asio::ip::tcp::endpoint,
                                                    std::shared_ptr<ConnectionTicket>);

}  // namespace brindle::integratedServer
