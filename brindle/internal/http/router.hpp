#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "brindle/internal/server/helper/http.hpp"

// The HTTP router: exact method and path routes, the trailing-slash redirect, the
// unknown-route handler, the address guard and the middleware (access log, then
// recovery). It knows nothing of sockets; the listener hands it plain records.
namespace brindle::integratedServer {

// A GET route that the hub upgrades to a WebSocket connection. `subprotocol`
// is named in the upgrade response whatever the client offered; empty: none.
struct UpgradeRoute {
    std::string subprotocol;
};

class Router final : public helper::Routes {
public:
    void Handle(const std::string& method, const std::string& path, helper::HttpHandler handler,
                bool guarded) override;
    void HandleUpgrade(const std::string& path, std::string subprotocol);
    // Answers every request that matches no route (a known path with another method included).
    void NoRoute(helper::HttpHandler handler) { noRoute_ = std::move(handler); }
    // The peers that guarded routes accept, as written in nodeAllowHosts (invalid entries match nothing).
    void SetAllowList(const std::vector<std::string>& entries);

    void UseAccessLog() { accessLog_ = true; }
    void UseRecovery() { recovery_ = true; }

    // The upgrade route that the request names, or null.
    const UpgradeRoute* FindUpgrade(const helper::HttpRequest& request) const;

    // Serves a request that is not an upgrade: redirect, guard, handler or the
    // unknown-route handler, inside the middleware.
    boost::asio::awaitable<helper::HttpResponse> Serve(helper::HttpRequest request);

    // The access line for an exchange that ended (upgrades call it when their connection ends).
    void LogAccess(const helper::HttpRequest& request, int status, std::chrono::nanoseconds elapsed) const;
    // What LogAccess reads of the request, for keeping while an upgraded connection
    // runs; none when no line would be written for it.
    std::optional<helper::HttpRequest> AccessRecord(const helper::HttpRequest& request) const;

    bool Allowed(const std::string& peerIP) const;
    // True when the request names a guarded route and its peer is not allowed. It
    // reads only the method, the path and the peer, so the listener asks it before
    // any byte of the body is read.
    bool Refused(const helper::HttpRequest& request) const;

private:
    struct Route {
        helper::HttpHandler handler;
        bool guarded = false;
    };
    using Key = std::pair<std::string, std::string>;  // method, path

    bool hasRoute(const std::string& method, const std::string& path) const;
    bool logsAccess(const helper::HttpRequest& request) const;
    boost::asio::awaitable<helper::HttpResponse> dispatch(const helper::HttpRequest& request);
    boost::asio::awaitable<helper::HttpResponse> recovered(const helper::HttpRequest& request);

    std::map<Key, Route> routes_;
    std::map<std::string, UpgradeRoute> upgrades_;
    helper::HttpHandler noRoute_;
    std::vector<boost::asio::ip::address> allowed_;
    bool accessLog_ = false;
    bool recovery_ = false;
};

// Installs the access log and the recovery, in this order.
void setMiddleware(Router& router);

// A duration the way the access log writes it: "1.5ms", "250µs", "2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The peer address with an IPv4-mapped IPv6 address written as IPv4.
boost::asio::ip::address NormalizeAddress(const boost::asio::ip::address& a);

// The percent-decoded path of a request target (without the query) and the raw query.
std::pair<std::string, std::string> SplitTarget(std::string_view target);

}  // namespace brindle::integratedServer
