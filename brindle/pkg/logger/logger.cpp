#include "brindle/pkg/logger/logger.hpp"

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "brindle/pkg/logger/schedule.hpp"
#include "brindle/pkg/logger/writer.hpp"

namespace brindle::logger {
namespace {

// Filled during start-up before any other task exists, read without a lock after.
std::map<std::string, std::unique_ptr<FileWriter>, std::less<>>& registry() {
    static std::map<std::string, std::unique_ptr<FileWriter>, std::less<>> loggers;
    return loggers;
}

Clock& clock() {
    static Clock c = [] { return std::chrono::system_clock::now(); };
    return c;
}

}  // namespace

std::chrono::system_clock::time_point Now() { return clock()(); }

void SetClock(Clock c) { clock() = c ? std::move(c) : [] { return std::chrono::system_clock::now(); }; }

void ResetForTest() { registry().clear(); }

std::string TimeStamp(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    // to_time_t may round; take the seconds and the milliseconds from one floor.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    tt = std::chrono::system_clock::to_time_t(secs);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    std::tm tm{};
    localtime_r(&tt, &tm);
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}] ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sign, off / 60, off % 60);
}

namespace {

// Creates the directories of `dir` that do not exist yet, each with 0755
// whatever the umask. Directories that exist keep their mode: an operator's
// 0750 (or a sticky 1777) must not be opened up by a start.
Error createMissingDirectories(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    std::error_code ec;
    fs::path deepest = fs::path(dir).lexically_normal();
    if (deepest.filename().empty()) deepest = deepest.parent_path();  // "log/"
    for (fs::path p = deepest; !p.empty(); p = p.parent_path()) {
        if (fs::exists(p, ec) || ec) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    ec.clear();
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir + ": " + ec.message(), ec.value());
    for (const auto& p : missing) fs::permissions(p, fs::perms(0755), fs::perm_options::replace, ec);
    return {};
}

}  // namespace

Error CreateLogger(const std::string& name, const std::string& dir, const std::string& file,
                   const std::string& rotateTime, const std::string& retention) {
    if (name.empty() || dir.empty() || file.empty()) return Error("invalid arguments");
    auto [schedule, err] = ParseSchedule(rotateTime, Now());
    if (err) return err;
    auto [days, rerr] = ParseRetention(retention);
    if (rerr) return rerr;
    if (registry().count(name) != 0) return {};

    if (auto err = createMissingDirectories(dir)) return err;
    registry().emplace(name, std::make_unique<FileWriter>(dir, file, name, schedule, days));
    return {};
}

Writer* GetWriter(std::string_view name) {
    auto& r = registry();
    auto it = r.find(name);
    return it == r.end() ? nullptr : it->second.get();
}

namespace {

// The line as written: the message and the logger's own line feed, which is
// added only when the message does not already end with one.
void writeLine(Writer& w, std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    w.Write(line);
}

}  // namespace

void Output(std::string_view name, std::string_view message) {
    Writer* w = GetWriter(name);
    if (w == nullptr) return;
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    writeLine(*w, Loggable(message));
}

void Output(std::string_view name, const Layout& message) {
    Writer* w = GetWriter(name);
    if (w == nullptr) return;
    writeLine(*w, message.Text());
}

void PrintWithCallStack(std::string_view name, std::string_view message, std::source_location where) {
    if (GetWriter(name) == nullptr) return;
    Output(name, Layout("{}:{}: {}", where.file_name(), where.line(), message));
}

void PrintWithCallStack(std::string_view name, const Layout& message, std::source_location where) {
    if (GetWriter(name) == nullptr) return;
    Output(name, Layout("{}:{}: ", where.file_name(), where.line()).Append(message));
}

std::vector<std::string> FileFilter(const std::vector<std::string>& entries,
                                    const std::function<bool(const std::string&)>& pred) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (pred(e)) out.push_back(e);
    }
    return out;
}

}  // namespace brindle::logger
