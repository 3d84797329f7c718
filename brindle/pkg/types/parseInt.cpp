/*
 * Strips at most one sign, reads the rest as an unsigned magnitude, then applies the sign and the
 * int64 limits. Every failure returns value 0 with an error quoting the whole input, sign
 * included.
 */
#include "brindle/pkg/types/parseInt.hpp"

#include <charconv>
#include <string>

namespace brindle::types {

Result<int64_t> ParseInt(std::string_view text) {
    auto fail = [&](const char* why) {
        return Result<int64_t>{0, Error("parsing \"" + std::string(text) + "\": " + why)};
    };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fail("invalid syntax");
    uint64_t magnitude = 0;
    // The unsigned target makes from_chars refuse a second sign, so "+-5" fails. On overflow ptr
    // still moves past all the digits, so the syntax check can come first.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) return fail("invalid syntax");
    // Any further non-digit makes it a syntax error before a range error.
    if (ec == std::errc::result_out_of_range) return fail("value out of range");
    constexpr uint64_t maxPositive = 9223372036854775807ULL;
    if (!negative && magnitude > maxPositive) return fail("value out of range");
    if (negative && magnitude > maxPositive + 1) return fail("value out of range");
    // Negating while unsigned also covers the lowest value: 0 - 9223372036854775808 wraps to
    // itself and casts to INT64_MIN.
    int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return {value, {}};
}

}  // namespace brindle::types
