#include "brindle/internal/httpClient/url.hpp"

#include <cctype>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace brindle::httpClient {
namespace {

namespace urls = boost::urls;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A URI reference, or nothing. Boost.URL 1.81 lets the path after an authority
// begin without "/": "http://h:abc/" reads as host h, empty port and path "abc/",
// "http://a@b@h/" as host b. RFC 3986 allows no such path, and libcurl would read
// another host or port out of the same text, so such a text is no URL here.
std::optional<urls::url_view> parse(std::string_view text) {
    auto parsed = urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
        return std::nullopt;
    return *parsed;
}

Origin originOf(const urls::url_view_base& url) {
    Origin o;
    if (!url.has_scheme()) return o;
    o.scheme = lower(url.scheme());
    o.host = lower(url.encoded_host());  // an IPv6 literal with its brackets
    o.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : o.scheme == "https" ? "443" : "80";
    return o;
}

}  // namespace

Origin OriginOf(std::string_view url) {
    auto parsed = parse(url);
    return parsed ? originOf(*parsed) : Origin{};
}

bool Parses(std::string_view url) { return parse(url).has_value(); }

// A Location or a current URL that does not parse leaves: the credentials never
// follow a redirect whose target cannot be told.
bool LeavesOrigin(std::string_view current, std::string_view location) {
    auto base = parse(current);
    auto ref = parse(location);
    if (!base || !ref || !base->has_scheme()) return true;
    urls::url target;
    if (!urls::resolve(*base, *ref, target)) return true;
    return originOf(target) != originOf(*base);
}

}  // namespace brindle::httpClient
