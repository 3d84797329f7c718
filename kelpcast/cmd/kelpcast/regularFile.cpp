/*
 * Asks the kernel what kind of file an open descriptor or a path stands for, and words the refusal
 * of anything but a regular file in one place.
 */
#include "regularFile.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

namespace kelpcast {
namespace {

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

Error wrongKind(const std::string& path, mode_t mode) {
    return Error(fmt::format("{} is {}, not a regular file", path, kindOf(mode)));
}

}  // namespace

Error requireRegularFile(int fd, const std::string& path, off_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return wrongKind(path, st.st_mode);
    // Written on success only; after an error the caller's value is unchanged.
    if (size != nullptr) *size = st.st_size;
    return {};
}

Error notRegularFile(const std::string& path) {
    struct stat st {};
    // A failed stat also gives no error, so an empty result does not prove that the path exists.
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return wrongKind(path, st.st_mode);
}

}  // namespace kelpcast
