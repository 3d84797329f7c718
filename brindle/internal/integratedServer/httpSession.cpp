/*
 * Serves the requests of one accepted connection, plain or TLS, in a coroutine that loops until
 * the peer closes, a read or write fails, or keep-alive ends. Each round reads a header under a
 * time limit and a body under a size limit, copies the Beast request into the record that the
 * router works on, and writes the router's response back. A WebSocket upgrade on a registered path
 * leaves the loop for good: the stream moves to StartWebSocket. Every other way out of the loop
 * passes through the shutdown overload for the stream's type.
 */
#include <ctime>

#include <fmt/format.h>

#include "brindle/internal/integratedServer/beast.hpp"
#include "brindle/internal/integratedServer/pch.hpp"

namespace brindle::integratedServer {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;
// Awaited operations return their error code as the first tuple element instead of throwing, so
// ServeHttp can sort failures by kind.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// A body over this size is refused with 413 and the connection closed.
constexpr uint64_t kMaxBodyBytes = 10 * 1024 * 1024;
// The request line and headers together, as much as common servers accept.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;

// The zone in the format is literal text, so the time has to be broken down as UTC, not as local
// time.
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
    // Beast packs the version as ten times the major plus the minor: 11 gives 11 / 10 = 1 and 11 %
    // 10 = 1, hence HTTP/1.1.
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
    // insert keeps fields of the same name side by side, so a repeated header such as Set-Cookie
    // goes out in full; set would keep only the last.
    for (const auto& [name, value] : res.headers) msg.insert(name, value);
    msg.body() = res.body;
    msg.keep_alive(keepAlive);
    // Has to follow the body assignment, because it derives Content-Length from the body's size.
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

// The access line of an upgraded connection, written when the connection ends;
// nothing for the paths that the access log leaves out.
std::function<void(int)> accessAtEnd(const Router& router, const helper::HttpRequest& record,
                                     std::chrono::steady_clock::time_point start) {
    // An empty function is returned for a path left out of the log, so whoever holds it must test
    // it before calling.
    auto kept = router.AccessRecord(record);
    if (!kept) return {};
    // The router is held by reference and must outlive the connection; the record is owned, since
    // the coroutine that built it has ended by then.
    return [&router, kept = std::move(*kept), start](int status) {
        router.LogAccess(kept, status, std::chrono::steady_clock::now() - start);
    };
}

// Only the sending side is closed, so the peer can still read the last reply. An error is ignored
// because the peer may be gone already.
asio::awaitable<void> shutdown(PlainStream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
}

asio::awaitable<void> shutdown(TLSStream& stream) {
    // The TLS shutdown waits for the peer's answer, and ServeHttp has switched the timer off;
    // without this second, a silent peer would hold the coroutine.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(kTuple);
}

}  // namespace

std::string FormatPeer(const asio::ip::tcp::endpoint& peer) {
    auto a = NormalizeAddress(peer.address());
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), peer.port())
                     : fmt::format("{}:{}", a.to_string(), peer.port());
}

template <class Stream>
asio::awaitable<void> ServeHttp(Stream stream, Router& router, Hub& hub, asio::ip::tcp::endpoint peer) {
    // Lives across requests: a read may take in bytes of the next pipelined request, which the
    // next round's parser must find here.
    beast::flat_buffer buffer;
    for (;;) {
        // Read the next request's header within its time limit, then its body.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxBodyBytes);
        parser.header_limit(kMaxHeaderBytes);
        auto& lowest = beast::get_lowest_layer(stream);
        // The clock starts before the first byte, so it also bounds how long a kept-alive
        // connection may sit idle between requests.
        lowest.expires_after(hub.Settings().requestHeaderWait);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        // Neither a WebSocket connection nor a handler is bound by that limit.
        lowest.expires_never();
        if (!ec) {
            // Goes on with the same buffer and parser, as the header read may already have taken
            // in part of the body.
            auto [bodyEc, bodyBytes] = co_await http::async_read(stream, buffer, parser, kTuple);
            ec = bodyEc;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
        if (ec) {
            // The two limit errors belong to the same category as the other parse errors, so they
            // are tested before the general 400. Timeouts and socket errors have other categories:
            // they leave this empty and the connection ends without a reply.
            std::optional<helper::HttpResponse> refusal;
            if (ec == http::error::body_limit) refusal = plainError(413, "413 Request Entity Too Large");
            else if (ec == http::error::header_limit) refusal = plainError(431, "431 Request Header Fields Too Large");
            else if (ec.category() == http::make_error_code(http::error::bad_method).category())
                refusal = plainError(400, "400 Bad Request");
            // Answered as HTTP/1.1 without keep-alive: after a failed parse, the start of a next
            // request in the buffer is unknown.
            if (refusal) co_await http::async_write(stream, toMessage(*refusal, 11, false), kTuple);
            break;
        }
        Request req = parser.release();
        // A full copy, so that the record can be moved into the router while req still tells the
        // version and keep-alive for the reply.
        helper::HttpRequest record = toRecord(req, peer);

        if (const UpgradeRoute* route = router.FindUpgrade(record)) {
            auto start = std::chrono::steady_clock::now();
            if (websocket::is_upgrade(req)) {
                // The connection leaves this task, which ends here: its buffer, parser
                // and copies of the request are not kept for the connection's life.
                auto ended = accessAtEnd(router, record, start);
                StartWebSocket(std::move(stream), std::move(req), *route, hub, FormatPeer(peer), std::move(ended));
                // Returns rather than breaks, because the shutdown after the loop would act on a
                // moved-from stream.
                co_return;
            }
            auto refusal = plainError(400, "Bad Request\n");
            refusal.headers.emplace_back("Sec-Websocket-Version", "13");
            router.LogAccess(record, 400, std::chrono::steady_clock::now() - start);
            auto [wec, wn] = co_await http::async_write(stream, toMessage(refusal, req.version(), req.keep_alive()), kTuple);
            if (wec || !req.keep_alive()) break;
            continue;
        }

        helper::HttpResponse res = co_await router.Serve(std::move(record));
        auto [wec, wn] = co_await http::async_write(stream, toMessage(res, req.version(), req.keep_alive()), kTuple);
        if (wec || !req.keep_alive()) break;
    }
    co_await shutdown(stream);
}

// The template's body is in this source file, so other files can link only against these two
// instantiations.
template asio::awaitable<void> ServeHttp<PlainStream>(PlainStream, Router&, Hub&, asio::ip::tcp::endpoint);
template asio::awaitable<void> ServeHttp<TLSStream>(TLSStream, Router&, Hub&, asio::ip::tcp::endpoint);

}  // namespace brindle::integratedServer
