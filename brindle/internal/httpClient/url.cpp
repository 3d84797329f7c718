#include "brindle/internal/httpClient/url.hpp"

#include <cctype>

namespace brindle::httpClient {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

Origin OriginOf(std::string_view url) {
    Origin o;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return o;
    o.scheme = lower(url.substr(0, sep));
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t hostEnd = !authority.empty() && authority.front() == '[' ? authority.find(']') + 1 : authority.find(':');
    if (hostEnd == std::string_view::npos || hostEnd > authority.size()) hostEnd = authority.size();
    o.host = lower(authority.substr(0, hostEnd));
    std::string_view port = authority.substr(hostEnd);
    if (!port.empty() && port.front() == ':') port.remove_prefix(1);
    o.port = !port.empty() ? std::string(port) : o.scheme == "https" ? "443" : "80";
    return o;
}

bool LeavesOrigin(std::string_view current, std::string_view location) {
    Origin here = OriginOf(current);
    if (location.starts_with("//")) return OriginOf(here.scheme + ":" + std::string(location)) != here;
    auto sep = location.find("://");
    if (sep == std::string_view::npos || location.find_first_of("/?#") < sep) return false;  // a relative reference
    return OriginOf(location) != here;
}

}  // namespace brindle::httpClient
