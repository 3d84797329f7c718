/*
 * Turns the rotation and retention settings into values and moves a schedule on. ParseSchedule
 * places the first rotation by local time of day; Advance then steps by fixed intervals from that
 * point, without going back to local dates.
 */
#include "brindle/pkg/logger/schedule.hpp"

#include <ctime>

#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::logger {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Today's local date at the given time of day; an hour of 24 rolls over.
TimePoint todayAt(TimePoint now, int h, int m, int s) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // Lets mktime find out whether daylight saving applies at the new time, which may differ from
    // now.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

int localHour(TimePoint now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_hour;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "^([0-1]\d|2[0-3]):([0-5]\d):([0-5]\d)$"
bool parseClock(const std::string& s, int& h, int& m, int& sec) {
    // The length check comes first, as the indexes below rely on eight characters.
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    for (int i : {0, 1, 3, 4, 6, 7}) {
        if (!isDigit(s[i])) return false;
    }
    h = (s[0] - '0') * 10 + (s[1] - '0');
    m = (s[3] - '0') * 10 + (s[4] - '0');
    sec = (s[6] - '0') * 10 + (s[7] - '0');
    return h <= 23 && m <= 59 && sec <= 59;
}

}  // namespace

Result<Schedule> ParseSchedule(const std::string& setting, TimePoint now) {
    Schedule s{hours(24), {}};
    int h = 0, m = 0, sec = 0;
    if (setting.empty() || setting == "day") {
        // daily at midnight
    } else if (setting == "hour") {
        s.interval = hours(1);
        // At 23:30 this gives 24, which mktime turns into midnight of the next day.
        h = localHour(now) + 1;
    } else if (setting == "immediate") {
        s.interval = seconds(0);
    } else if (!parseClock(setting, h, m, sec)) {
        return {{}, Error("invalid rotation time")};
    }
    s.next = todayAt(now, h, m, sec);
    // Compared by whole seconds: a rotation time equal to the present second is past.
    if (s.next <= std::chrono::floor<seconds>(now)) s.next += s.interval;
    return {s, {}};
}

Result<int> ParseRetention(const std::string& setting) {
    if (setting.empty()) return {14, {}};
    auto [v, err] = types::ParseInt(setting);
    if (err) return {0, err};
    // Only the upper end is bounded; zero and negative values pass.
    if (v >= 1000) return {0, Error("FileRetentionPeriod is less than 999")};
    return {static_cast<int>(v), {}};
}

void Advance(Schedule& s, TimePoint now) {
    // Also keeps the division below from dividing by zero.
    if (s.interval.count() == 0) return;
    if (s.next > now) return;
    auto behind = now - s.next;
    // 58 hours behind at 24 hours gives 2 + 1 = 3 steps; exactly due gives 0 + 1.
    auto steps = behind / s.interval + 1;
    s.next += s.interval * steps;
}

}  // namespace brindle::logger
