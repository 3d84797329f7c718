#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace kelpcast {

// How deeply the JSON that kelpcast reads (token and message files, the
// service-account key, answers of the token endpoint and of FCM) may nest.
// None of them needs more than a handful of levels; the cap keeps a hostile
// file or answer from costing stack and memory out of all proportion.
inline constexpr size_t kMaxJsonDepth = 256;

// JSON from outside, or why there is none: the error says whether the text is
// no JSON or nests deeper than kMaxJsonDepth.
struct ParsedJson {
    nlohmann::json value;
    Error err;
    bool tooDeep = false;
};

// `what` names the text in the error.
ParsedJson parseJsonInput(std::string_view text, std::string_view what);

// True when the text holds a control character (below 0x20, or 0x7f), NUL included.
bool hasControlCharacter(std::string_view text);

}  // namespace kelpcast
