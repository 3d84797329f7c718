#include "logFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "regularFile.hpp"

namespace kelpcast {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

int openForAppend(const std::string& path, int extraFlags) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extraFlags, kFileMode);
}

// Creates every missing directory of a path, like "mkdir -p".
Error makeDirectories(const std::string& dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string prefix = dir.substr(0, at);
        if (::mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
            return SystemError("mkdir", prefix, errno);
        }
    }
    return {};
}

void writeToStandardError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

Error AppendFile::Write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError("write", path_, errno);
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {

// Opens for appending, making the missing directories when the first try finds none.
int openCreatingDirectories(const std::string& path, int extraFlags, Error& err) {
    int fd = openForAppend(path, extraFlags);
    if (fd < 0 && errno == ENOENT) {
        auto slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            if ((err = makeDirectories(path.substr(0, slash)))) return -1;
        }
        fd = openForAppend(path, extraFlags);
    }
    if (fd < 0) err = SystemError("open", path, errno);
    return fd;
}

}  // namespace

Result<AppendFile> openFilePath(const std::string& path) {
    Error err;
    int fd = openCreatingDirectories(path, 0, err);
    return {AppendFile(fd, path), err};
}

Result<AppendFile> openRegularFilePath(const std::string& path) {
    Error err;
    AppendFile file(openCreatingDirectories(path, O_NONBLOCK, err), path);
    if (err) {
        if (auto kind = notRegularFile(path)) err = kind;
    } else {
        err = requireRegularFile(file.Descriptor(), path);
    }
    if (err) return {AppendFile(-1, path), err};
    return {std::move(file), {}};
}

std::string httpsProxyForLog() {
    const char* raw = std::getenv("HTTPS_PROXY");
    std::string value = raw ? raw : "";
    // [scheme://][user[:password]@]host[:port][/...]
    auto scheme = value.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string_view authority(value);
    authority = authority.substr(start, authority.find_first_of("/?#", start) - start);
    auto at = authority.rfind('@');
    auto colon = authority.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return value;
    return value.substr(0, start + colon + 1) + "***" + value.substr(start + at);
}

namespace {

// Appends the entry; false when it went to standard error in the log's place.
bool writeEntry(const std::string& logPath, const std::string& message) {
    auto file = openFilePath(logPath);
    if (file.err) {
        writeToStandardError(fmt::format("Invalid open file. file={} error={}\n{}\n", logPath, file.err.Text(), message));
        return false;
    }
    (void)file.value.Write(fmt::format("HTTPS_PROXY={}\n", escapeForLog(httpsProxyForLog())));
    if (auto err = file.value.Write(message + "\n")) {
        writeToStandardError(fmt::format("Invalid write file. file={} error={}\n{}\n", logPath, err.Text(), message));
        return false;
    }
    return true;
}

}  // namespace

void outMessage(const std::string& logPath, const std::string& rawMessage) {
    // Values in a message come from files and answers: one entry stays two lines.
    (void)writeEntry(logPath, escapeForLog(rawMessage));
}

void outFatal(const std::string& logPath, const std::string& rawMessage) {
    const std::string message = escapeForLog(rawMessage);
    if (writeEntry(logPath, message)) writeToStandardError("kelpcast: " + message + "\n");
}

Error outFailedTokens(const std::string& path, const std::vector<std::string>& tokens) {
    auto file = openFilePath(path);
    if (file.err) return file.err;
    for (const auto& token : tokens) {
        if (auto err = file.value.Write(token + "\n")) return err;
    }
    return {};
}

void deleteFile(const std::string& logPath, const std::string& path) {
    // remove() also takes away an empty directory, as a plain unlink would not.
    if (std::remove(path.c_str()) != 0) {
        Error err = SystemError("remove", path, errno);
        outMessage(logPath + ".warn", fmt::format("Invalid delete file. File path={} Error={}", path, err.Text()));
    }
}

}  // namespace kelpcast
