/*
 * Checks the settings parser and the schedule arithmetic with fixed instants passed in as now, so
 * no clock or file is involved. The fixture sets only the time zone, on which the local dates
 * depend.
 */
#include "brindle/pkg/logger/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brindle::logger {
namespace {

using namespace std::chrono;

// All schedule tests run in UTC so that local dates are predictable.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(ScheduleTest, FirstRotation) {
    struct Case {
        const char* setting;
        TimePoint now;
        seconds interval;
        TimePoint next;
    } cases[] = {
        {"", at(2026, 12, 16, 10, 0, 0), hours(24), at(2026, 12, 17, 0, 0, 0)},
        {"day", at(2026, 12, 16, 0, 0, 0, 1), hours(24), at(2026, 12, 17, 0, 0, 0)},
        {"hour", at(2026, 12, 16, 23, 30, 0), hours(1), at(2026, 12, 17, 0, 0, 0)},
        {"hour", at(2026, 12, 16, 9, 0, 0), hours(1), at(2026, 12, 16, 10, 0, 0)},
        {"immediate", at(2026, 12, 16, 9, 0, 0), seconds(0), at(2026, 12, 16, 0, 0, 0)},
        {"12:00:00", at(2026, 12, 16, 12, 0, 0), hours(24), at(2026, 12, 17, 12, 0, 0)},
        {"12:00:00", at(2026, 12, 16, 12, 0, 0, 900), hours(24), at(2026, 12, 17, 12, 0, 0)},
        {"12:00:00", at(2026, 12, 16, 11, 59, 59, 999), hours(24), at(2026, 12, 16, 12, 0, 0)},
        {"23:59:59", at(2026, 12, 16, 0, 0, 0), hours(24), at(2026, 12, 16, 23, 59, 59)},
    };
    // The cases around 12:00:00 pin the comparison by whole seconds: at 12:00:00.900 today's
    // rotation is past and moves to tomorrow, at 11:59:59.999 it is still ahead. "immediate" keeps
    // today's midnight, since adding a zero interval moves nothing.
    for (const auto& c : cases) {
        auto [s, err] = ParseSchedule(c.setting, c.now);
        ASSERT_FALSE(err) << c.setting;
        EXPECT_EQ(s.interval, c.interval) << c.setting;
        EXPECT_EQ(s.next, c.next) << c.setting;
    }
}

TEST_F(ScheduleTest, RefusesMalformedTimes) {
    // Each entry breaks one rule: hour range, two-digit hour, length, minute and second range,
    // letter case, separators, and no surrounding blanks.
    for (const char* bad : {"24:00:00", "9:00:00", "12:00", "12:60:00", "12:00:60", "Day", "12-00-00", " 12:00:00"}) {
        auto [s, err] = ParseSchedule(bad, at(2026, 1, 1, 0, 0, 0));
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err.Text(), "invalid rotation time") << bad;
    }
}

// 999 and 1000 mark the two sides of the upper limit; -3 shows that negative values are accepted
// as they are.
TEST_F(ScheduleTest, Retention) {
    EXPECT_EQ(ParseRetention("").value, 14);
    EXPECT_EQ(ParseRetention("999").value, 999);
    EXPECT_EQ(ParseRetention("0").value, 0);
    EXPECT_EQ(ParseRetention("-3").value, -3);
    EXPECT_EQ(ParseRetention("1000").err.Text(), "FileRetentionPeriod is less than 999");
    EXPECT_EQ(ParseRetention("two").err.Text(), "parsing \"two\": invalid syntax");
}

TEST_F(ScheduleTest, QuietPeriodAdvancesPastNowOnce) {
    Schedule s{hours(24), at(2026, 12, 14, 0, 0, 0)};
    // 58 hours late is two whole days and a part, so three intervals are added to the 14th.
    Advance(s, at(2026, 12, 16, 10, 0, 0));
    EXPECT_EQ(s.next, at(2026, 12, 17, 0, 0, 0));
    Advance(s, at(2026, 12, 17, 0, 0, 0));  // exactly due moves one interval
    EXPECT_EQ(s.next, at(2026, 12, 18, 0, 0, 0));
}

}  // namespace
}  // namespace brindle::logger
