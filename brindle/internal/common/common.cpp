/*
 * Turns two kinds of text, a request's declared body length and a numeric setting, into checked
 * values, and hands the number parser's error on to the caller.
 */
#include "brindle/internal/common/common.hpp"

#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::common {

Result<std::string> ReadBodyForString(const helper::HttpRequest& request) {
    auto [length, err] = types::ParseInt(request.Header("Content-Length").value_or(""));
    if (err) return {{}, err};
    // The router has read what arrived; a shorter body is returned as it is.
    size_t n = length < 0 ? 0 : static_cast<size_t>(length);
    // With a body of 4 bytes, a declared length of 10 gives all 4, a length of 3 the first 3, and
    // a negative one an empty string.
    return {request.body.substr(0, std::min(n, request.body.size())), {}};
}

Result<int64_t> NumberSetting(const char* key, int64_t minimum, const char* rule) {
    const std::string& value = config::Get(key);
    auto number = types::ParseInt(value);
    if (number.err) {
        logger::Printf("error", "{} in redudev.conf is invalid value. {}:[{}] detail:[{}]", key, key, value,
                       number.err.Text());
        return {0, number.err};
    }
    // The minimum itself is accepted: with a minimum of 1, the value 1 passes and 0 is refused.
    if (number.value < minimum) {
        Error err(fmt::format("{} in redudev.conf is invalid value", key));
        logger::Printf("error", "{}. {} must be set to {}. value:[{}]", err.Text(), key, rule, number.value);
        return {0, err};
    }
    return number;
}

}  // namespace brindle::common
