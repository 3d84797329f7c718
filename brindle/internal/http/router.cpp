/*
 * Matches a request to a handler by exact method and path, and turns it into one response. Serve
 * is the way in: it times the request and runs dispatch, through recovered when recovery is on,
 * then writes the access line if that is enabled. WebSocket paths sit in a separate table that the
 * session code asks through FindUpgrade before it reads a body. No lock is taken here, so the
 * tables and the allow list must be filled before several io threads serve from them.
 */
#include "brindle/internal/http/router.hpp"

#include <cstdio>
#include <ctime>
#include <exception>

#include <fmt/format.h>

namespace brindle::integratedServer {
namespace {

namespace ip = boost::asio::ip;
using helper::HttpRequest;
using helper::HttpResponse;

// Quotes are escaped too, because redirect puts the result inside a double-quoted href.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// GET is moved for good; other methods keep their method and body on the way (307).
HttpResponse redirect(const HttpRequest& request, const std::string& path) {
    // The query was never decoded, so it goes back as it came: "/a/?x=%20" moves to "/a?x=%20".
    std::string location = request.rawQuery.empty() ? path : path + "?" + request.rawQuery;
    HttpResponse res;
    res.status = request.method == "GET" ? 301 : 307;
    res.headers.emplace_back("Location", location);
    if (request.method == "GET") {
        res.contentType = "text/html; charset=utf-8";
        res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return res;
}

HttpResponse status(int code, std::string body = {}) {
    HttpResponse res;
    res.status = code;
    if (!body.empty()) res.contentType = "text/plain; charset=utf-8";
    res.body = std::move(body);
    return res;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string recoveryTime() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    return buf;
}

}  // namespace

void Router::Handle(const std::string& method, const std::string& path, helper::HttpHandler handler,
                    bool guarded) {
    routes_[{method, path}] = Route{std::move(handler), guarded};
}

// FindUpgrade hands out pointers to these entries, and a session holds one across suspensions, so
// an entry must outlive its use.
void Router::HandleUpgrade(const std::string& path, std::string subprotocol) {
    upgrades_[path] = UpgradeRoute{std::move(subprotocol)};
}

void Router::SetAllowList(const std::vector<std::string>& entries) {
    allowed_.clear();
    for (const auto& e : entries) {
        boost::system::error_code ec;
        auto a = ip::make_address(e, ec);
        if (!ec) allowed_.push_back(NormalizeAddress(a));
    }
}

bool Router::Allowed(const std::string& peerIP) const {
    boost::system::error_code ec;
    auto peer = ip::make_address(peerIP, ec);
    if (ec) return false;
    peer = NormalizeAddress(peer);
    for (const auto& a : allowed_) {
        if (a == peer) return true;
    }
    return false;
}

// Asked twice for a guarded route: by the session, before it reads the body, and by dispatch,
// which makes the 403.
bool Router::Refused(const HttpRequest& request) const {
    auto it = routes_.find({request.method, request.path});
    return it != routes_.end() && it->second.guarded && !Allowed(request.remoteIP);
}

const UpgradeRoute* Router::FindUpgrade(const HttpRequest& request) const {
    if (request.method != "GET") return nullptr;
    auto it = upgrades_.find(request.path);
    return it == upgrades_.end() ? nullptr : &it->second;
}

bool Router::hasRoute(const std::string& method, const std::string& path) const {
    if (routes_.count({method, path})) return true;
    return method == "GET" && upgrades_.count(path);
}

boost::asio::awaitable<HttpResponse> Router::dispatch(const HttpRequest& request) {
    if (Refused(request)) co_return status(403);
    if (auto it = routes_.find({request.method, request.path}); it != routes_.end()) {
        co_return co_await it->second.handler(request);
    }
    const std::string& p = request.path;
    // "/" alone is left out, since cutting its slash would leave an empty path. Otherwise the
    // slash is toggled: "/api/" tries "/api", and "/api" tries "/api/".
    if (p.size() > 1 && request.method != "CONNECT") {
        std::string other = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
        if (hasRoute(request.method, other)) co_return redirect(request, other);
    }
    if (noRoute_) co_return co_await noRoute_(request);
    co_return status(404, "404 page not found");
}

boost::asio::awaitable<HttpResponse> Router::recovered(const HttpRequest& request) {
    std::string what;
    try {
        co_return co_await dispatch(request);
    } catch (const std::exception& e) {
        // Copied, because the exception may be gone once the catch block ends.
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    // The server keeps serving; the failure is told once, on the error stream.
    fmt::print(stderr, "[Recovery] {} panic recovered:\n{} {} {}\n\n", recoveryTime(), what, request.method,
               request.path);
    std::fflush(stderr);
    co_return status(500);
}

// The request is taken by value so that it lives in this coroutine's frame: dispatch and recovered
// hold references to it while a handler is suspended.
boost::asio::awaitable<HttpResponse> Router::Serve(HttpRequest request) {
    auto start = std::chrono::steady_clock::now();
    // (No co_await inside ?: — g++ 12 destroys the temporary twice.)
    HttpResponse res;
    if (recovery_) {
        res = co_await recovered(request);
    } else {
        res = co_await dispatch(request);
    }
    if (accessLog_) LogAccess(request, res.status, std::chrono::steady_clock::now() - start);
    co_return res;
}

void setMiddleware(Router& router) {
    router.UseAccessLog();
    router.UseRecovery();
}

ip::address NormalizeAddress(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// Splits before decoding, so "%3F" becomes a question mark within the path and starts no query.
std::pair<std::string, std::string> SplitTarget(std::string_view target) {
    std::string_view rawPath = target, query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        rawPath = target.substr(0, q);
        query = target.substr(q + 1);
    }
    std::string path;
    path.reserve(rawPath.size());
    for (size_t i = 0; i < rawPath.size(); ++i) {
        // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" or "%zz" stays
        // as written. Decoding is a single pass, so "%2541" ends as "%41".
        if (rawPath[i] == '%' && i + 2 < rawPath.size()) {
            int hi = hexValue(rawPath[i + 1]);
            int lo = hexValue(rawPath[i + 2]);
            if (hi >= 0 && lo >= 0) {
                path += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        path += rawPath[i];
    }
    return {std::move(path), std::string(query)};
}

}  // namespace brindle::integratedServer
