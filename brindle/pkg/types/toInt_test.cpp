/*
 * Checks both number converters: ToInt through a table of std::any inputs, and ParseInt through
 * its values and exact error texts. The texts are compared in full, so any rewording of them fails
 * here.
 */
#include "brindle/pkg/types/toInt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::types {
namespace {

TEST(ToInt, ConvertsNumbersAndRefusesTheRest) {
    // The JSON rows travel inside std::any, so they pass through both ToInt overloads. Refused
    // rows expect 0 as well as false.
    struct Case {
        std::any in;
        int64_t want;
        bool ok;
    } cases[] = {
        {int8_t(-8), -8, true},
        {uint16_t(65535), 65535, true},
        {int32_t(-7), -7, true},
        {uint64_t(18446744073709551615ULL), -1, true},  // wraps
        {3.9, 3, true},
        {-3.9, -3, true},
        {2.5f, 2, true},
        {1e300, std::numeric_limits<int64_t>::max(), true},
        {std::string("3"), 0, false},
        {true, 0, false},
        {std::any(), 0, false},
        {nlohmann::json(12.0), 12, true},
        {nlohmann::json("12"), 0, false},
        {nlohmann::json::object(), 0, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto [v, ok] = ToInt(cases[i].in);
        // The row index is printed on failure, since the inputs themselves have no printable form.
        EXPECT_EQ(v, cases[i].want) << i;
        EXPECT_EQ(ok, cases[i].ok) << i;
    }
}

TEST(ParseInt, TextsOfTheNumberParser) {
    EXPECT_EQ(ParseInt("3001").value, 3001);
    EXPECT_EQ(ParseInt("+7").value, 7);
    // The magnitude 2^63 is accepted only with a minus sign; the last check below refuses the same
    // digits without one.
    EXPECT_EQ(ParseInt("-9223372036854775808").value, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ParseInt("").err.Text(), "parsing \"\": invalid syntax");
    // White space is not skipped, so callers must trim first.
    EXPECT_EQ(ParseInt(" 1").err.Text(), "parsing \" 1\": invalid syntax");
    EXPECT_EQ(ParseInt("1x").err.Text(), "parsing \"1x\": invalid syntax");
    EXPECT_EQ(ParseInt("-").err.Text(), "parsing \"-\": invalid syntax");
    EXPECT_EQ(ParseInt("9223372036854775808").err.Text(), "parsing \"9223372036854775808\": value out of range");
}

}  // namespace
}  // namespace brindle::types
