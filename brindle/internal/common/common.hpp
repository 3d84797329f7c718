#pragma once

#include <string_view>

#include <fmt/format.h>

#include "brindle/internal/server/helper/http.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/types/error.hpp"

namespace brindle::common {

// Joins the values in the loggers' print style, writes the text to the "error"
// logger and returns an error with exactly that text.
template <class... Args>
Error ErrorWithLog(const Args&... args) {
    std::string text = logger::Sprint(args...);
    logger::Output("error", text);
    return Error(std::move(text));
}

// The logged line shows each value cut and escaped; the error keeps the full text.
template <class... Args>
Error ErrorWithLogf(fmt::format_string<Args...> format, const Args&... args) {
    logger::Output("error", logger::Layout::Of(format, args...));
    return Error(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)));
}

// The detailed WebSocket trace is written only while AllWebSocketLog is "on".
inline bool webSocketTraceOn() { return config::Get("AllWebSocketLog") == "on"; }

// One "ws" line holding the values as a list: "[v1 v2 ...]".
template <class... Args>
void OutputWebSocketLog(const Args&... args) {
    if (!webSocketTraceOn()) return;
    logger::Output("ws", logger::Sprintln(args...));
}

template <class... Args>
void OutputWebSocketLogf(fmt::format_string<Args...> format, Args&&... args) {
    if (!webSocketTraceOn()) return;
    logger::Output("ws", logger::Layout::Of(format, args...));
}

// The body as text, as far as Content-Length declares it. A missing or
// non-numeric Content-Length is the number parser's error.
Result<std::string> ReadBodyForString(const helper::HttpRequest& request);

// A whole-number setting of redudev.conf whose value must be at least `minimum`
// (`rule` says so in the log). An invalid value is written to the "error" logger
// and returned as the error.
Result<int64_t> NumberSetting(const char* key, int64_t minimum, const char* rule);

}  // namespace brindle::common
