/*
 * Turns an errno value into text; ENOENT, for instance, ends it with "No such file or directory".
 */
#include "error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kelpcast {

Error SystemError(std::string_view op, std::string_view path, int errnum) {
    return Error(fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

}  // namespace kelpcast
