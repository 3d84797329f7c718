#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The suite session and request token that browsers send inside "metadata" never
// reach a log line in the clear: "***" stands in for their values.
namespace brindle::webmeeting::mask {

inline constexpr const char* hidden = "***";

// The message as compact JSON, its "metadata" text with "session" and "token" masked.
std::string MaskedJSON(const nlohmann::json& message);

// A metadata object with the values of "session" and "token" masked.
nlohmann::json MaskedMetadata(nlohmann::json metadata);

// Best effort for a text that is not JSON: every value that follows a "session"
// or "token" name (also inside an escaped JSON string) is masked up to the next
// quote or backslash.
std::string MaskRaw(std::string_view text);

}  // namespace brindle::webmeeting::mask
