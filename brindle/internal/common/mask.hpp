#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Credentials never reach a log in the clear: "***" stands in for their values.
// One algorithm for every module; each module names its own credentials.
namespace brindle::common {

inline constexpr std::string_view kMasked = "***";

class CredentialNames {
public:
    CredentialNames(std::initializer_list<std::string_view> names);

    bool Contains(std::string_view name) const;

    // A text as it arrived, JSON or not, whole or cut off:
    // - the value after a JSON member whose name (escapes decoded, so "session\u0049d"
    //   is sessionId) is a credential becomes "***" in quotes: a string up to its
    //   real closing quote (escaped quotes inside it included), an object or list up
    //   to its matching bracket, anything else up to the next delimiter, a value cut
    //   off by the end of the text up to that end;
    // - JSON text inside a JSON string (at any level of escaping) the same way, with
    //   the quotes of that level;
    // - form or query text ("a=1&token=x") outside or inside strings: the value after
    //   a credential name (percent-decoded) and "=" becomes "***";
    // - percent-encoded text ("%7B%22token%22%3A%22x%22%7D", a body or a query value)
    //   is read once more decoded, and the value's encoded span is replaced:
    //   "%7B%22token%22%3A%22***%22%7D";
    // - text that does not parse as JSON (the whole text, or a string that looks
    //   like JSON inside it) is also read for pairs as people write them by hand:
    //   "token: x", "token = x", "{'token':'x'}", "'token'='x'" become "token: ***",
    //   "token = ***", "{'token':'***'}", "'token'='***'"; a quoted value up to its
    //   real closing quote, a bare one up to the next blank or one of ",;&}])".
    // Names compare exactly (case matters); a name is whole: "tokens" or "x-token"
    // is no "token". Works without recursion, on texts nested to any depth.
    std::string MaskText(std::string_view text) const;

    // Every member named like a credential, at any depth, holds "***" (in place,
    // without recursion).
    void MaskJSON(nlohmann::json& value) const;

private:
    std::vector<std::string> names_;
};

// Every module's credentials and the configured passwords, for texts that no one
// module owns: access lines, bodies sent to unknown routes, configured URLs.
const CredentialNames& AnyCredentials();

}  // namespace brindle::common
