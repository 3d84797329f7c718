#pragma once

#include <string>
#include <string_view>

// The parts of a URL that the outbound clients and their callers decide on.
namespace brindle::httpClient {

// Scheme, host and port of an absolute URL: scheme and host in lower case (an IPv6
// host keeps its brackets), the port filled in from the scheme when the URL names
// none (443 for https, else 80). A relative reference has an empty scheme and host, and
// so has a text that is no URL at all (Boost.URL decides), so that no request goes out to it.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};
Origin OriginOf(std::string_view url);

// Whether the text is a URI reference that the clients can read unambiguously.
bool Parses(std::string_view url);

// Whether a redirect from `current` to `location` (absolute, scheme-relative or
// relative) leaves the current origin. A location that is no URL leaves.
bool LeavesOrigin(std::string_view current, std::string_view location);

}  // namespace brindle::httpClient
