#pragma once

#include <any>
#include <cstdint>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace brindle::types {

// Converts integers of every width exactly (unsigned 64-bit values above the
// signed range wrap) and truncates floating-point numbers toward zero. Any other
// value gives {0, false}.
std::pair<int64_t, bool> ToInt(const std::any& value);

// The same for a decoded JSON value: numbers convert, everything else fails.
std::pair<int64_t, bool> ToInt(const nlohmann::json& value);

}  // namespace brindle::types
