#include <cstdint>
#include <cstdio>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "brindle/internal/common/mask.hpp"
#include "brindle/internal/http/router.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::integratedServer {
namespace {

// The fraction v / 10^prec with trailing zeros (and a bare point) left out.
std::string fraction(uint64_t& v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        int d = static_cast<int>(v % 10);
        print = print || d != 0;
        if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
        v /= 10;
    }
    return print ? "." + digits : "";
}

// The request headers that an access line shows.
constexpr const char* kAccessHeaders[] = {"X-Forwarded-For", "X-Real-Ip", "User-Agent"};

// What the access line shows for a forwarded address that is no IP address.
constexpr std::string_view kInvalidAddress = "invalid";

// A forwarded address as the access line shows it: only a parsed IP address, in
// its own text form; anything else a peer wrote there becomes kInvalidAddress.
std::string parsedAddress(std::string_view text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text), ec);
    return ec ? std::string(kInvalidAddress) : address.to_string();
}

// The first address of X-Forwarded-For, else X-Real-Ip, else the TCP peer.
std::string clientAddress(const helper::HttpRequest& request) {
    auto trim = [](std::string s) {
        auto b = s.find_first_not_of(" \t");
        auto e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    if (auto xff = request.Header("X-Forwarded-For")) {
        std::string first = trim(xff->substr(0, xff->find(',')));
        if (!first.empty()) return parsedAddress(first);
    }
    if (auto real = request.Header("X-Real-Ip")) {
        std::string r = trim(*real);
        if (!r.empty()) return parsedAddress(r);
    }
    return request.remoteIP;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    bool neg = n < 0;
    uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
    std::string out;
    if (u == 0) return "0s";
    if (u < 1'000'000'000) {
        // Below a second the unit shrinks: ns, µs, ms.
        int prec = 0;
        const char* unit = "ns";
        if (u >= 1'000'000) {
            prec = 6;
            unit = "ms";
        } else if (u >= 1'000) {
            prec = 3;
            unit = "µs";
        }
        std::string frac = fraction(u, prec);
        out = std::to_string(u) + frac + unit;
    } else {
        std::string frac = fraction(u, 9);
        out = std::to_string(u % 60) + frac + "s";
        u /= 60;
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

bool Router::logsAccess(const helper::HttpRequest& request) const {
    return accessLog_ && request.path != "/vode" && request.path != "/signaling";
}

std::optional<helper::HttpRequest> Router::AccessRecord(const helper::HttpRequest& request) const {
    if (!logsAccess(request)) return std::nullopt;
    helper::HttpRequest kept{.method = request.method,
                             .path = request.path,
                             .rawQuery = request.rawQuery,
                             .protocol = request.protocol,
                             .remoteIP = request.remoteIP,
                             .remotePort = request.remotePort};
    for (const char* name : kAccessHeaders) {
        if (auto value = request.Header(name)) kept.headers.emplace_back(name, std::move(*value));
    }
    return kept;
}

void Router::LogAccess(const helper::HttpRequest& request, int status, std::chrono::nanoseconds elapsed) const {
    if (!logsAccess(request)) return;
    // A credential in the query (or the path) shows as "***".
    std::string path = common::AnyCredentials().MaskText(
        request.rawQuery.empty() ? request.path : request.path + "?" + request.rawQuery);
    // Every value is escaped: a decoded path or a header cannot start a line of its own.
    const std::string line =
        logger::Layout("- [{}] \"{} {} {}\" {} {} [{}] \"{}\"\n", clientAddress(request), request.method, path,
                       request.protocol, status, FormatDuration(elapsed), request.Header("User-Agent").value_or(""), "")
            .Text();
    if (auto* w = logger::GetWriter("http")) {
        w->Write(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace brindle::integratedServer
