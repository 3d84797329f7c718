/*
 * Raises the process's soft limit on open descriptors as far as the hard limit allows and words
 * the outcome for the log. A failure is recorded in the result, not thrown, so start-up can go on
 * with the limit it has.
 */
#include "brindle/internal/execution/openFiles.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace brindle::execution {
namespace {

// An unlimited hard limit cannot be the soft limit of RLIMIT_NOFILE: the kernel
// refuses anything above fs.nr_open.
rlim_t kernelCeiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long n = 0;
    if (in >> n && n > 0) return static_cast<rlim_t>(n);
    return 1'048'576;  // the kernel's default nr_open
}

std::string text(rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); }

}  // namespace

OpenFilesLimit RaiseOpenFilesLimit() {
    OpenFilesLimit out;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        out.error = std::strerror(errno);
        return out;
    }
    out.before = out.soft = rl.rlim_cur;
    out.hard = rl.rlim_max;
    rlim_t target = rl.rlim_max == RLIM_INFINITY ? kernelCeiling() : rl.rlim_max;
    // The limit is never lowered: with soft 1024 and hard 4096 it becomes 4096, while a soft limit
    // already at the target is left alone.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
        rl.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &rl) == 0) {
            out.soft = target;
        } else {
            out.error = std::strerror(errno);
        }
    }
    return out;
}

std::string Describe(const OpenFilesLimit& l) {
    std::string line = fmt::format("open files limit: soft [{}] hard [{}]", text(l.soft), text(l.hard));
    // The two differ only after a successful raise.
    if (l.soft != l.before) line += fmt::format(" (soft raised from [{}])", text(l.before));
    if (!l.error.empty()) line += fmt::format(" (cannot raise the soft limit: {})", l.error);
    return line;
}

}  // namespace brindle::execution
