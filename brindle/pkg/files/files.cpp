#include "brindle/pkg/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brindle::files {
namespace {

// Closes the descriptor when the read ends, whichever way.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Error systemError(const char* what, const std::string& path) {
    int e = errno;
    return Error(fmt::format("{} {}: {}", what, path, std::strerror(e)), e);
}

// What a file that is not a regular one is, for the error text.
const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

std::string sizeText(size_t bytes) {
    constexpr size_t mib = size_t{1} << 20;
    return bytes % mib == 0 ? fmt::format("{} MiB", bytes / mib) : fmt::format("{} bytes", bytes);
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
    // O_NOCTTY: a terminal named by a setting must not become ours.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return {{}, systemError("open", path)};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return {{}, systemError("stat", path)};
    if (!S_ISREG(st.st_mode)) {
        return {{}, Error(fmt::format("{} is {}, not a regular file", path, kindOf(st.st_mode)))};
    }

    // Sized from fstat, grown when the file grew since; never beyond limit + 1.
    std::string content(std::min(static_cast<size_t>(st.st_size), limit) + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == content.size()) {
            if (got > limit) break;
            content.resize(std::min(limit + 1, std::max(2 * got, size_t{64} << 10)));
        }
        ssize_t n = ::read(file.fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, systemError("read", path)};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) return {{}, Error(fmt::format("{} is larger than {}", path, sizeText(limit)), EFBIG)};
    content.resize(got);
    return {std::move(content), {}};
}

}  // namespace brindle::files
