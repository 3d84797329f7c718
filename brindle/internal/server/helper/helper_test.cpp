/*
 * Pins the exact JSON text of failure replies and the header lookup's choice among duplicates.
 */
#include <gtest/gtest.h>

#include "brindle/internal/server/helper/http.hpp"
#include "brindle/internal/server/helper/ngResponse.hpp"

namespace brindle::helper {
namespace {

TEST(NGResponse, NewOrGivenMap) {
    EXPECT_EQ(CreateNGResponse(Error()).dump(), R"({"status":"ng"})");
    nlohmann::json given = {{"keep", 1}, {"status", "ok"}};
    // The given "ok" is overwritten; keys come out sorted because nlohmann::json objects use
    // std::map by default.
    EXPECT_EQ(CreateNGResponse(Error("boom"), given).dump(), R"({"error":"boom","keep":1,"status":"ng"})");
    // An empty Error skips the logging call.
    EXPECT_EQ(CreateNGResponseWithLog(Error(), std::nullopt, "error", "not written {}", 1).dump(),
              R"({"status":"ng"})");
}

TEST(Headers, FirstValueWithoutCase) {
    Headers h{{"User-Agent", "a"}, {"user-agent", "b"}};
    EXPECT_EQ(HeaderValue(h, "USER-AGENT").value(), "a");
    EXPECT_FALSE(HeaderValue(h, "Origin"));
}

}  // namespace
}  // namespace brindle::helper
