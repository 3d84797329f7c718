/*
 * Appends timestamped lines to a log file and, when rotation is due, moves that file aside under a
 * dated name and deletes dated files past their retention. Write drives all of it under the lock:
 * it opens the file if needed, closes, rotates and reopens it when due, and writes the line last.
 * One reading of the clock serves the schedule check, the dated name, the retention limit and the
 * line's stamp. A failing step ends the call with its error.
 */
#include "brindle/pkg/logger/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace brindle::logger {
namespace fs = std::filesystem;
namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
    return Error(op + " " + path + ": " + std::strerror(err), err);
}

// The day is taken in the process's local time zone; eight digits and the terminator fit the
// buffer.
std::string localDate(TimePoint t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

}  // namespace

bool RotatedDate(const std::string& name, std::chrono::sys_days& date) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string_view d(name.data() + dot + 1, name.size() - dot - 1);
    // Checking for exactly eight digits first means that std::stoi below can neither throw nor
    // overflow.
    if (d.size() != 8 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int y = std::stoi(std::string(d.substr(0, 4)));
    unsigned m = static_cast<unsigned>(std::stoi(std::string(d.substr(4, 2))));
    unsigned dd = static_cast<unsigned>(std::stoi(std::string(d.substr(6, 2))));
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(dd)};
    // Digits alone do not make a date: month 13 or 30 February is refused here, and `date` stays
    // untouched.
    if (!ymd.ok()) return false;
    date = std::chrono::sys_days(ymd);
    return true;
}

FileWriter::FileWriter(std::string dir, std::string file, std::string mode, Schedule schedule, int retentionDays)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      mode_(std::move(mode)),
      schedule_(schedule),
      retentionDays_(retentionDays) {}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Expects fd_ to be negative, since it overwrites fd_ without closing it. O_APPEND continues an
// existing file at its end.
Error FileWriter::open() {
    int fd = ::open(path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return sysError("open", path(), errno);
    fd_ = fd;
    return {};
}

Result<size_t> FileWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    auto now = Now();
    if (fd_ < 0) {
        if (auto err = open()) return {0, err};
    }
    if (schedule_.interval.count() == 0 || now >= schedule_.next) {
        Advance(schedule_, now);
        int fd = fd_;
        // Cleared before anything can fail, so that after an error the next Write opens the file
        // again instead of using a closed descriptor.
        fd_ = -1;
        if (::close(fd) != 0) return {0, sysError("close", path(), errno)};
        if (auto err = rotate(now)) return {0, err};
        if (auto err = open()) return {0, err};
    }
    std::string line = TimeStamp(now);
    line.append(bytes);
    size_t done = 0;
    // write may accept only part of the line, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {done, sysError("write", path(), errno)};
        }
        done += static_cast<size_t>(n);
    }
    return {done, {}};
}

// A rotated file is named after the day before the rotation. Several rotations
// on one date ("hour", "immediate") must not replace each other: later ones get
// "-N" behind that date and the date once more, so that the name still ends in
// the date that the retention pass reads and still sorts by date.
std::string FileWriter::rotatedName(TimePoint now) {
    std::string date = localDate(now - std::chrono::hours(24));
    std::string base = path() + "." + date;
    std::error_code ec;
    if (!fs::exists(base, ec)) return base;
    for (int n = 1;; ++n) {
        std::string candidate = base + "-" + std::to_string(n) + "." + date;
        if (!fs::exists(candidate, ec)) return candidate;
    }
}

Error FileWriter::rotate(TimePoint now) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return Error("open " + dir_ + ": " + ec.message(), ec.value());
    // The retention loop relies on this order twice: to skip the live file at index 0 and to stop
    // at the first date that is recent enough.
    std::sort(names.begin(), names.end());
    auto kept = FileFilter(names, [this](const std::string& n) { return n.find(file_) != std::string::npos; });

    std::string target = rotatedName(now);
    if (::rename(path().c_str(), target.c_str()) != 0) return sysError("rename", path(), errno);

    // With retentionDays_ at 7 and now at noon UTC on the 20th, the limit is noon on the 12th: a
    // file dated the 12th counts as midnight and is removed, one dated the 13th ends the loop.
    auto limit = now - std::chrono::hours(24) * (retentionDays_ + 1);
    // In name order the live file comes first and the rotated ones follow by date.
    for (size_t i = 1; i < kept.size(); ++i) {
        std::chrono::sys_days date;
        if (!RotatedDate(kept[i], date)) continue;
        if (date >= limit) break;
        std::string victim = dir_ + "/" + kept[i];
        if (::unlink(victim.c_str()) != 0) return sysError("remove", victim, errno);
    }
    return {};
}

}  // namespace brindle::logger
