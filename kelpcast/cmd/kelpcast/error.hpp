#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kelpcast {

// An error value: empty on success, otherwise the one text that reaches the log.
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

    explicit operator bool() const noexcept { return failed_; }
    const std::string& Text() const noexcept { return text_; }

private:
    std::string text_;
    bool failed_ = false;
};

template <class T>
struct Result {
    T value{};
    Error err;
};

// "<op> <path>: <reason of errno>", the form of every file-system error text.
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace kelpcast
