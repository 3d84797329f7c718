#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brindle/internal/common/mask.hpp"

// The suite session and request token that browsers send inside "metadata" never
// reach a log line in the clear: "***" stands in for their values.
namespace brindle::webmeeting::mask {

// "session" and "token", wherever they stand (inside the "metadata" text too).
const common::CredentialNames& Credentials();

// The message as compact JSON with the credentials masked.
std::string MaskedJSON(const nlohmann::json& message);

// The same for a text that may not be JSON (a malformed message).
std::string MaskRaw(std::string_view text);

}  // namespace brindle::webmeeting::mask
