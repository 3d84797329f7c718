#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "brindle/pkg/logger/sanitize.hpp"
#include "brindle/pkg/logger/sprint.hpp"
#include "brindle/pkg/types/error.hpp"

// The named loggers of the process. Each writes time-stamped lines to its own
// file, rotates it by time and deletes rotated files after the retention period.
// The set of loggers is filled at start-up and only read afterwards; writing to a
// name that was never created does nothing.
namespace brindle::logger {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One log file: every write, rotation check and rotation goes through its lock.
class Writer {
public:
    virtual ~Writer() = default;
    // Writes the bytes as one time-stamped line, as they are; returns the bytes
    // written. Callers pass text made safe by Output or a Layout.
    virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Validates the settings, creates the directory and registers the logger under
// the name. A second logger of the same name changes nothing.
Error CreateLogger(const std::string& name, const std::string& dir, const std::string& file,
                   const std::string& rotateTime, const std::string& retention);

// The writer of a logger, or null when no logger has that name.
Writer* GetWriter(std::string_view name);

// Writes one line; the message ends with a line feed added when missing. The
// message is cut and escaped (see Loggable): it stays one line.
void Output(std::string_view name, std::string_view message);
// Writes a laid-out message with the line breaks of its formats.
void Output(std::string_view name, const Layout& message);

template <class... Args>
void Print(std::string_view name, const Args&... args) {
    if (GetWriter(name) == nullptr) return;
    Output(name, Sprint(args...));
}

// The format as written, each value cut and escaped.
template <class... Args>
void Printf(std::string_view name, fmt::format_string<Args...> format, Args&&... args) {
    if (GetWriter(name) == nullptr) return;
    Output(name, Layout::Of(format, args...));
}

// Writes "file:line: message" with the source position of the code on whose
// behalf the line is written; callers pass their own caller's position down.
void PrintWithCallStack(std::string_view name, std::string_view message,
                        std::source_location where = std::source_location::current());
void PrintWithCallStack(std::string_view name, const Layout& message,
                        std::source_location where = std::source_location::current());

// Applies `pred` to each entry and keeps, in order, those for which it holds.
std::vector<std::string> FileFilter(const std::vector<std::string>& entries,
                                    const std::function<bool(const std::string&)>& pred);

// The local time stamp of a line: "[2006-01-02T15:04:05.000+09:00] ".
std::string TimeStamp(std::chrono::system_clock::time_point t);

// The present moment as the loggers see it.
std::chrono::system_clock::time_point Now();

// Test seams: the clock every logger reads, and forgetting all loggers.
void SetClock(Clock clock);
void ResetForTest();

}  // namespace brindle::logger
