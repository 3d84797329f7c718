#pragma once

#include <cstdint>
#include <string_view>

#include "brindle/pkg/types/error.hpp"

namespace brindle::types {

// Reads a whole text as a decimal integer with an optional sign. Its error texts
// are the ones that settings and headers report as "the number parser's error":
//   parsing "abc": invalid syntax
//   parsing "99999999999999999999": value out of range
Result<int64_t> ParseInt(std::string_view text);

}  // namespace brindle::types
