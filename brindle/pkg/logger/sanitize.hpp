#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

// What a value from outside may put into a log line. Every event is one line:
// control characters (line breaks included) are written as escapes, so no peer
// can start a line of its own; and no body or message fills the disk: anything
// longer than the limit is cut, with its full length noted.
namespace brindle::logger {

struct LineLimits {
    // Bytes of one logged value (a body, a message, a header) before it is cut.
    size_t valueBytes = 2 * 1024;
};
inline constexpr LineLimits kLineLimits{};

// Control characters and DEL as "\n", "\r", "\t" or "\xNN"; everything else,
// backslashes and UTF-8 included, stays as it is.
std::string Escape(std::string_view text);

// The text itself when it fits the limit; else its first bytes (never half a
// UTF-8 character) followed by "…(cut, N bytes)" with N its full length. A text
// cut before stays as it is, so a caller may cut first and mask the rest.
std::string Cut(std::string_view text, size_t limit = kLineLimits.valueBytes);

// A value as any log line shows it: cut, then escaped.
inline std::string Loggable(std::string_view text) { return Escape(Cut(text)); }

// A format argument that is written cut and escaped (see Layout).
template <class T>
struct Escaped {
    const T& value;
};

}  // namespace brindle::logger

template <class T>
struct fmt::formatter<brindle::logger::Escaped<T>> {
    // The argument's own format spec ("{:>8}"), applied before escaping.
    std::string_view spec;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        spec = std::string_view(ctx.begin(), static_cast<size_t>(it - ctx.begin()));
        return it;
    }

    template <class Context>
    auto format(const brindle::logger::Escaped<T>& e, Context& ctx) const {
        std::string shown;
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            if (spec.empty()) return fmt::format_to(ctx.out(), "{}", brindle::logger::Loggable(std::string_view(e.value)));
        }
        if (spec.empty()) {
            shown = fmt::format("{}", e.value);
        } else {
            shown = fmt::format(fmt::runtime(fmt::format("{{:{}}}", spec)), e.value);
        }
        return fmt::format_to(ctx.out(), "{}", brindle::logger::Loggable(shown));
    }
};

namespace brindle::logger {

// A message laid out by the program's own format strings: their line breaks
// and tabs stay as written (documented multi-line entries), while every value
// put into them is cut and escaped. The only way a raw line break reaches a log.
class Layout {
public:
    Layout() = default;

    template <class... Args>
    explicit Layout(fmt::format_string<Args...> format, Args&&... args) {
        append(fmt::string_view(format), args...);
    }

    // For wrappers that pass on a format string their caller's arguments were
    // already checked against.
    template <class... Checked, class... Args>
    static Layout Of(fmt::basic_format_string<char, Checked...> format, const Args&... args) {
        Layout out;
        out.append(fmt::string_view(format), args...);
        return out;
    }

    template <class... Args>
    Layout& Append(fmt::format_string<Args...> format, Args&&... args) {
        return append(fmt::string_view(format), args...);
    }

    // Another layout as it stands.
    Layout& Append(const Layout& more) {
        text_ += more.text_;
        return *this;
    }

    const std::string& Text() const { return text_; }

private:
    template <class... Args>
    Layout& append(fmt::string_view format, const Args&... args) {
        fmt::vformat_to(std::back_inserter(text_), format, fmt::make_format_args(Escaped<Args>{args}...));
        return *this;
    }

    std::string text_;
};

}  // namespace brindle::logger
