#pragma once

#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/types/error.hpp"

namespace brindle::helper {

// The failure reply of the HTTP APIs: the given map (or a new one) with "status"
// "ng" and, when an error is passed, "error" with its text.
nlohmann::json CreateNGResponse(const Error& err, std::optional<nlohmann::json> reply = std::nullopt);

// The same, after writing the formatted line to the named logger when an error is passed.
template <class... Args>
nlohmann::json CreateNGResponseWithLog(const Error& err, std::optional<nlohmann::json> reply,
                                       std::string_view loggerName, fmt::format_string<Args...> format,
                                       Args&&... args) {
    if (err) logger::Printf(loggerName, format, std::forward<Args>(args)...);
    return CreateNGResponse(err, std::move(reply));
}

}  // namespace brindle::helper
