#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace brindle::types {

// An error value: empty on success, otherwise one text. A system-call error
// also keeps its errno so that callers can tell causes apart (the port loop
// moves on only when the address is already in use).
class Error {
public:
    Error() = default;
    explicit Error(std::string text, int sysErrno = 0)
        : text_(std::move(text)), failed_(true), sysErrno_(sysErrno) {}

    explicit operator bool() const noexcept { return failed_; }
    const std::string& Text() const noexcept { return text_; }
    int SysErrno() const noexcept { return sysErrno_; }

    // The same error with a new text around it; the errno travels along.
    Error Wrap(std::string text) const { return Error(std::move(text), sysErrno_); }

private:
    std::string text_;
    bool failed_ = false;
    int sysErrno_ = 0;
};

// A value with the error of the operation that produced it.
template <class T>
struct Result {
    T value{};
    Error err;
};

}  // namespace brindle::types

namespace brindle {
using types::Error;
using types::Result;
}  // namespace brindle

// An error prints as its text (and, like any non-text value, is separated from
// its neighbours by a blank in the print style of the loggers).
template <>
struct fmt::formatter<brindle::types::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const brindle::types::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Text(), ctx);
    }
};
