#pragma once

#include <chrono>
#include <string>

#include "brindle/pkg/types/error.hpp"

namespace brindle::logger {

using TimePoint = std::chrono::system_clock::time_point;

// When a log file is rotated: every `interval` from `next` on; an interval of
// zero rotates before every line.
struct Schedule {
    std::chrono::seconds interval{0};
    TimePoint next{};
};

// Reads the rotation setting ("", "day", "hour", "immediate" or "HH:MM:SS") and
// places the first rotation after `now` in local time.
Result<Schedule> ParseSchedule(const std::string& setting, TimePoint now);

// Reads the retention setting: 14 when empty, else a decimal integer below 1000.
Result<int> ParseRetention(const std::string& setting);

// Moves the schedule past `now` by whole intervals (a quiet period rotates once).
void Advance(Schedule& s, TimePoint now);

}  // namespace brindle::logger
