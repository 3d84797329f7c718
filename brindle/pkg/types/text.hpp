#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the settings readers.
namespace brindle::types {

// The pieces of `text` between each `at` (an empty text is one empty piece).
inline std::vector<std::string_view> Split(std::string_view text, char at) {
    std::vector<std::string_view> out;
    for (;;) {
        auto end = text.find(at);
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

// `s` without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\v\f";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace brindle::types
