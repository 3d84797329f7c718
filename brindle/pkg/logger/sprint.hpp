#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace brindle::logger {

namespace detail {
template <class T>
constexpr bool isText = std::is_convertible_v<const std::decay_t<T>&, std::string_view>;

template <class T>
void appendValue(std::string& out, const T& v) {
    if constexpr (isText<T>) {
        out.append(std::string_view(v));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}
}  // namespace detail

// The print style of the loggers: each value in its default text form, with a
// blank between two neighbouring values only when neither of them is text.
template <class... Args>
std::string Sprint(const Args&... args) {
    std::string out;
    bool first = true;
    bool prevText = false;
    (
        [&](const auto& v) {
            constexpr bool text = detail::isText<decltype(v)>;
            if (!first && !text && !prevText) out.push_back(' ');
            detail::appendValue(out, v);
            first = false;
            prevText = text;
        }(args),
        ...);
    return out;
}

// The values written as one list: "[", the values separated by single blanks, "]".
template <class... Args>
std::string Sprintln(const Args&... args) {
    std::string out = "[";
    bool first = true;
    (
        [&](const auto& v) {
            if (!first) out.push_back(' ');
            detail::appendValue(out, v);
            first = false;
        }(args),
        ...);
    out.push_back(']');
    return out;
}

}  // namespace brindle::logger
