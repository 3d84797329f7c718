#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace kelpcast {

// A file opened for appending; closed when it goes out of scope.
class AppendFile {
public:
    AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    AppendFile(AppendFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    AppendFile& operator=(AppendFile&&) = delete;
    ~AppendFile();

    Error Write(std::string_view text);
    int Descriptor() const { return fd_; }

private:
    int fd_;
    std::string path_;
};

// Opens a file for appending, creating it (0644) and its missing directories (0755).
Result<AppendFile> openFilePath(const std::string& path);

// The same for a file that must be a regular one (the run report): the open
// never waits, and a FIFO, device or socket in its place is refused.
Result<AppendFile> openRegularFilePath(const std::string& path);

// The text with line feeds, carriage returns and other control characters
// written as \n, \r and \xNN, so that it stays on one line.
std::string escapeForLog(std::string_view text);

// Appends one entry to a log file: the "HTTPS_PROXY=" line, then the message
// (both passed through escapeForLog).
// When the file cannot be written, the entry goes to standard error instead.
void outMessage(const std::string& logPath, const std::string& message);

// The same for the error that ends a run with status 1; the message also goes
// to standard error as "kelpcast: <message>", once (the log stays the suite's
// record, standard error is what a person or a service manager sees).
void outFatal(const std::string& logPath, const std::string& message);

// Appends one token a line.
Error outFailedTokens(const std::string& path, const std::vector<std::string>& tokens);

// Removes a file; a failure is noted in the warning file beside the log.
void deleteFile(const std::string& logPath, const std::string& path);

// The HTTPS_PROXY value as the log shows it: a password in it is masked.
std::string httpsProxyForLog();

}  // namespace kelpcast
