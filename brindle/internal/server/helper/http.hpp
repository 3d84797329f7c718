#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

// The HTTP exchange as the modules see it: plain records, no network types.
// The router reads the whole (bounded) body before a handler runs.
namespace brindle::helper {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, the name compared without regard to case.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method;    // "GET", "POST", ...
    std::string path;      // the URL path, without the query
    std::string rawQuery;  // the query without '?', as sent
    std::string protocol;  // "HTTP/1.1"
    Headers headers;
    std::string body;
    std::string remoteIP;  // the TCP peer
    uint16_t remotePort = 0;

    std::optional<std::string> Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct HttpResponse {
    int status = 200;
    std::string contentType;  // empty: none
    Headers headers;
    std::string body;
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// What a module may add to the router: exact method and path routes.
class Routes {
public:
    virtual ~Routes() = default;
    // `guarded` routes reach the handler only from addresses of the allow list.
    virtual void Handle(const std::string& method, const std::string& path, HttpHandler handler,
                        bool guarded) = 0;
};

// A JSON reply with the given status.
HttpResponse JSONResponse(int status, std::string body);

}  // namespace brindle::helper
