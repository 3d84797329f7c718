#include "brindle/internal/httpClient/url.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindle::httpClient {
namespace {

TEST(OriginOf, SchemeHostAndPortOfEachURL) {
    struct Case {
        std::string url;
        Origin origin;
    };
    for (const Case& c : std::vector<Case>{
             {"https://user:pa55@Host.Example:8443/v1/chat?key=K3Y#f", {"https", "host.example", "8443"}},
             {"HTTP://H", {"http", "h", "80"}},
             {"https://h", {"https", "h", "443"}},
             {"http://h:/p", {"http", "h", "80"}},
             {"http://h?q=1", {"http", "h", "80"}},
             {"http://h#f", {"http", "h", "80"}},
             {"http://[::1]:8080/p", {"http", "[::1]", "8080"}},
             {"https://[::1]/p", {"https", "[::1]", "443"}},
             {"http://u@h/p@q", {"http", "h", "80"}},
             {"https://my-res.OpenAI.Azure.com/openai/deployments/d1/chat/completions?api-version=1",
              {"https", "my-res.openai.azure.com", "443"}},
             {"http:///p", {"http", "", "80"}},
             {"file:///etc/passwd", {"file", "", "80"}},
             {"", {"", "", ""}},
             {"/relative/path", {"", "", ""}},
             {"my-res.openai.azure.com/v1", {"", "", ""}},
             // Not URLs; the hand-written splitter read a host or port out of them and
             // left the refusal to libcurl, if any.
             {"http://a@b@h/", {"", "", ""}},
             {"http://exa mple.com/", {"", "", ""}},
             {"http://h:abc/", {"", "", ""}},
             {"http://[::1/", {"", "", ""}},
             // Absolute URLs without "//", whose scheme the hand-written splitter missed.
             {"localhost:8080/p", {"localhost", "", "80"}},
             {"mailto:a@b", {"mailto", "", "80"}},
         }) {
        Origin got = OriginOf(c.url);
        EXPECT_EQ(got, c.origin) << c.url << " -> " << got.scheme << " " << got.host << " " << got.port;
    }
}

TEST(LeavesOrigin, RedirectsByTheirLocation) {
    struct Case {
        std::string current, location;
        bool leaves;
    };
    const std::string here = "http://127.0.0.1:8080/a";
    for (const Case& c : std::vector<Case>{
             {here, "/v1", false},
             {here, "v1", false},
             {here, "?x=1", false},
             {here, "/p?next=http://evil/", false},
             {here, "//127.0.0.1:8080/x", false},
             {here, "//localhost:8080/x", true},
             {here, "http://127.0.0.1:8080/x", false},
             {here, "HTTP://127.0.0.1:8080/x", false},
             {here, "http://user@127.0.0.1:8080/x", false},
             {here, "http://127.0.0.1/x", true},
             {here, "https://127.0.0.1:8080/x", true},
             {here, "http://localhost:8080/x", true},
             {"https://h/a", "https://h:443/b", false},
             {"https://h/a", "//h:444/b", true},
             // The hand-written check took these for relative references and followed them.
             {here, "foo:bar", true},
             {here, "/a b", true},
             // Not URLs: stopped at, whatever host libcurl would have read out of them.
             {here, "http://a@127.0.0.1:8080@evil/", true},
             {here, "http://127.0.0.1:abc/", true},
         }) {
        EXPECT_EQ(LeavesOrigin(c.current, c.location), c.leaves) << c.current << " -> " << c.location;
    }
}

}  // namespace
}  // namespace brindle::httpClient
