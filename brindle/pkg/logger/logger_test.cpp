/*
 * Drives the loggers through their public calls against real files in a temporary directory and
 * compares the bytes that end up there. The fixture gives a test its own directory, the UTC time
 * zone and a clock that returns now_, so a test moves time by assigning now_, and a rotation that
 * has fallen due shows at the next line written. SetUp resets the registry first, because a name
 * already registered would keep its earlier settings. The tests of Escape, Cut and FileFilter at
 * the end call plain functions and need no fixture.
 */
#include "brindle/pkg/logger/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "brindle/pkg/logger/writer.hpp"

namespace brindle::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Gives a UTC instant, as sys_days knows no time zone; it matches the local date and hour in the
// log only while TZ is UTC.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // localtime_r need not reread TZ by itself, so tzset has to follow every setenv.
        tzset();
        ResetForTest();
        // Process id and test name keep parallel runs apart. The directory is only named here, not
        // created, which lets tests check who creates it.
        dir_ = fs::temp_directory_path() /
               ("brindle-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        now_ = at(2026, 12, 16, 10, 0, 0);
        // Reads now_ through this at each call, so assigning now_ later needs no second SetClock.
        SetClock([this] { return now_; });
    }
    void TearDown() override {
        ResetForTest();
        // The clock's lambda points to this fixture and must be gone before the fixture is
        // destroyed.
        SetClock(nullptr);
        fs::remove_all(dir_);
    }
    // A missing file reads as an empty string, so a test that expects "" must also check files()
    // to know the file exists.
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order; sorting makes the exact list comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "old\n"; }

    fs::path dir_;
    TimePoint now_;
};

// The arguments 1, 2, "x", 3 give "1 2x3": a blank stands only between 1 and 2, where neither
// neighbour is text. The 7 milliseconds must appear padded as .007.
TEST_F(LoggerTest, LineFormatAndPrintStyles) {
    ASSERT_FALSE(CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
    now_ = at(2026, 12, 16, 10, 0, 0, 7);
    Print("info", "answer:", 42);
    Print("info", 1, 2, "x", 3);
    Printf("info", "value [{}] {}", "a", true);
    Output("info", "ends in its own line feed\n");
    Print("nobody", "lost");
    EXPECT_EQ(read("redudev.log"),
              "[2026-12-16T10:00:00.007+00:00] answer:42\n"
              "[2026-12-16T10:00:00.007+00:00] 1 2x3\n"
              "[2026-12-16T10:00:00.007+00:00] value [a] true\n"
              "[2026-12-16T10:00:00.007+00:00] ends in its own line feed\n");
    EXPECT_EQ(files(), std::vector<std::string>{"redudev.log"});
}

// Both zones are half an hour off, one on each side of UTC, so the sign and the minutes of the
// offset are checked: 10:00 becomes 15:30 at +05:30 and 06:30 at -03:30.
TEST_F(LoggerTest, TimeStampCarriesTheLocalOffset) {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    EXPECT_EQ(TimeStamp(at(2026, 12, 16, 10, 0, 0, 123)), "[2026-12-16T15:30:00.123+05:30] ");
    setenv("TZ", "America/St_Johns", 1);
    tzset();
    EXPECT_EQ(TimeStamp(at(2026, 12, 16, 10, 0, 0)), "[2026-12-16T06:30:00.000-03:30] ");
}

TEST_F(LoggerTest, CreateLoggerRefusesBadSettingsAndKeepsTheFirst) {
    EXPECT_EQ(CreateLogger("", dir_.string(), "a.log", "", "").Text(), "invalid arguments");
    EXPECT_EQ(CreateLogger("x", dir_.string(), "a.log", "25:00:00", "").Text(), "invalid rotation time");
    // Refused settings must leave nothing behind on disk, not even the directory.
    EXPECT_FALSE(fs::exists(dir_));
    ASSERT_FALSE(CreateLogger("x", (dir_ / "deep" / "er").string(), "a.log", "", ""));
    EXPECT_EQ(fs::status(dir_ / "deep").permissions() & fs::perms::all, fs::perms(0755));
    // Repeating a name is no error, yet the first settings stay in force: the line below goes to
    // a.log and b.log never appears.
    ASSERT_FALSE(CreateLogger("x", dir_.string(), "b.log", "", ""));
    Print("x", "line");
    EXPECT_TRUE(fs::exists(dir_ / "deep" / "er" / "a.log"));
    EXPECT_FALSE(fs::exists(dir_ / "b.log"));
}

// Only the directories the logger creates get 0755; one that exists keeps its
// mode, also a stricter one or a sticky one.
TEST_F(LoggerTest, CreateLoggerKeepsTheModeOfAnExistingDirectory) {
    for (auto mode : {fs::perms(0750), fs::perms(01777), fs::perms(0700)}) {
        // Each round starts from a fresh directory, so the mode and files of the previous round
        // have no influence.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::permissions(dir_, mode, fs::perm_options::replace);
        // The mode makes the name unique per round; with a repeated name CreateLogger would change
        // nothing and the round would test nothing.
        const std::string name = "keep" + std::to_string(static_cast<int>(mode));
        ASSERT_FALSE(CreateLogger(name, dir_.string() + "/", "a.log", "", ""));
        // perms::all covers only 0777, so the sticky bit is added to the mask to tell 01777 from
        // 0777.
        EXPECT_EQ(fs::status(dir_).permissions() & (fs::perms::all | fs::perms::sticky_bit), mode);
        ASSERT_FALSE(CreateLogger(name + "n", (dir_ / "new" / "er").string(), "a.log", "", ""));
        EXPECT_EQ(fs::status(dir_).permissions() & (fs::perms::all | fs::perms::sticky_bit), mode);
        EXPECT_EQ(fs::status(dir_ / "new").permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(fs::status(dir_ / "new" / "er").permissions() & fs::perms::all, fs::perms(0755));
    }
}

// The first rotation is due on the 17th at midnight. The line on the 19th causes one rotation, not
// three, and the file is named after the 18th, the day before the rotation, though its only line
// dates from the 16th. The next one is due on the 20th, so 23:59:59 still writes to the same file.
TEST_F(LoggerTest, QuietPeriodRotatesOnceToThePreviousDay) {
    ASSERT_FALSE(CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
    Print("info", "first");
    now_ = at(2026, 12, 19, 8, 0, 0);  // three days without a line
    Print("info", "second");
    now_ = at(2026, 12, 19, 23, 59, 59);
    Print("info", "third");
    EXPECT_EQ(files(), (std::vector<std::string>{"redudev.log", "redudev.log.20261218"}));
    EXPECT_EQ(read("redudev.log.20261218"), "[2026-12-16T10:00:00.000+00:00] first\n");
    EXPECT_EQ(read("redudev.log"),
              "[2026-12-19T08:00:00.000+00:00] second\n[2026-12-19T23:59:59.000+00:00] third\n");
}

TEST_F(LoggerTest, RotationsOnOneDateNeverReplaceEachOther) {
    // "immediate" rotates before every line, the first one included.
    ASSERT_FALSE(CreateLogger("info", dir_.string(), "redudev.log", "immediate", "14"));
    for (int i = 0; i < 3; ++i) Print("info", "line ", i);
    EXPECT_EQ(files(), (std::vector<std::string>{"redudev.log", "redudev.log.20261215",
                                                 "redudev.log.20261215-1.20261215",
                                                 "redudev.log.20261215-2.20261215"}));
    EXPECT_EQ(read("redudev.log.20261215"), "");
    // A time stamp with its brackets and trailing blank is 32 characters long; substr(32) leaves
    // the message.
    EXPECT_EQ(read("redudev.log.20261215-1.20261215").substr(32), "line 0\n");
    EXPECT_EQ(read("redudev.log.20261215-2.20261215").substr(32), "line 1\n");
    EXPECT_EQ(read("redudev.log").substr(32), "line 2\n");
}

// Names that must survive although they look similar: a suffix that is no date, one of seven
// digits, one with month 13, and an old file of another log. A numbered name such as
// 20261201-1.20261201 counts as dated and goes.
TEST_F(LoggerTest, RetentionPassDeletesOnlyOldDatedFilesOfItsOwnLog) {
    fs::create_directories(dir_);
    for (const char* n : {"redudev.log.20261130", "redudev.log.20261201", "redudev.log.20261201-1.20261201",
                          "redudev.log.20261202", "redudev.log.20261210", "redudev.log.old", "redudev.log.2026113",
                          "redudev.log.20261341", "error.log.20261101"}) {
        touch(n);
    }
    ASSERT_FALSE(CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
    Print("info", "yesterday");
    now_ = at(2026, 12, 17, 0, 0, 0);  // limit: 2026-12-02 00:00:00, not before it
    Print("info", "today");
    EXPECT_EQ(files(), (std::vector<std::string>{"error.log.20261101", "redudev.log", "redudev.log.2026113",
                                                 "redudev.log.20261202", "redudev.log.20261210",
                                                 "redudev.log.20261216", "redudev.log.20261341",
                                                 "redudev.log.old"}));
}

TEST_F(LoggerTest, FailedOpenLosesTheLineAndRetries) {
    ASSERT_FALSE(CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
    fs::remove_all(dir_);
    Print("info", "lost");
    // Print returns nothing, so the writer is called directly to see the error. The same logger
    // must write again once the directory is back, without being created anew.
    auto r = GetWriter("info")->Write("lost too");
    EXPECT_TRUE(r.err);
    fs::create_directories(dir_);
    Print("info", "kept");
    EXPECT_EQ(read("redudev.log").substr(32), "kept\n");
}

TEST_F(LoggerTest, CallStackLineNamesTheCallersPosition) {
    ASSERT_FALSE(CreateLogger("debug", dir_.string(), "debug.log", "day", "14"));
    // Taken on a line of its own and passed on; the default argument would give the line of the
    // call instead.
    auto here = std::source_location::current();
    PrintWithCallStack("debug", "msg", here);
    std::string want = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ": msg\n";
    EXPECT_EQ(read("debug.log").substr(32), want);
    // file_name() follows the path given to the compiler, so this holds only when that path starts
    // at the repository root.
    EXPECT_EQ(want.rfind("brindle/pkg/logger/logger_test.cpp:", 0), 0u) << want;
}

// A peer's text never starts a line of its own: whatever way it reaches a
// logger, its control characters are escaped and the event stays one line.
TEST_F(LoggerTest, ValuesFromOutsideCannotForgeLines) {
    ASSERT_FALSE(CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
    const std::string forged = "x\r\n[2026-12-16T09:59:59.000+00:00] forged\tline\x01\x7f";
    const std::string shown = "x\\r\\n[2026-12-16T09:59:59.000+00:00] forged\\tline\\x01\\x7f";
    Output("info", forged);
    // One line feed at the very end closes the line and is not escaped, so the result equals that
    // of the call above.
    Output("info", forged + "\n");
    Print("info", "print: ", forged);
    Printf("info", "printf: [{}] [{:>3}]", forged, 7);
    PrintWithCallStack("info", forged, std::source_location::current());
    Output("info", Layout("\n\tlayout: {}\n\t", forged));
    std::string log = read("redudev.log");
    std::vector<std::string> lines;
    // Splits at line feeds; the one that ends the log adds no empty entry.
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    // Five calls give one line each. The layout gives three: the stamp alone, the tab with the
    // value, and a last tab.
    ASSERT_EQ(lines.size(), 8u) << log;  // the layout keeps the line breaks of its own format
    EXPECT_EQ(lines[0].substr(32), shown);
    EXPECT_EQ(lines[1].substr(32), shown);
    EXPECT_EQ(lines[2].substr(32), "print: " + shown);
    EXPECT_EQ(lines[3].substr(32), "printf: [" + shown + "] [  7]");
    // The first colon followed by a blank comes after the line number, as those in the stamp are
    // followed by digits.
    EXPECT_EQ(lines[4].substr(lines[4].find(": ") + 2), shown);
    EXPECT_EQ(lines[5].substr(32), "");
    EXPECT_EQ(lines[6], "\tlayout: " + shown);
    EXPECT_EQ(lines[7], "\t");
}

// A body of 10 MB reaches the log as its first bytes and its length.
TEST_F(LoggerTest, LongValuesAreCutWithTheirLengthNoted) {
    ASSERT_FALSE(CreateLogger("info", dir_.string(), "redudev.log", "day", "14"));
    const std::string body(10 * 1024 * 1024, 'b');
    Printf("info", "body: [{}] end", body);
    Output("info", body);
    // 'b' is one byte, so the cut falls exactly at the limit. The note gives the full length, 10 *
    // 1024 * 1024, and the format's own " end" still follows the value.
    const std::string cut = std::string(kLineLimits.valueBytes, 'b') + "…(cut, 10485760 bytes)";
    EXPECT_EQ(read("redudev.log").substr(32), "body: [" + cut + "] end\n" + TimeStamp(now_) + cut + "\n");
}

TEST(Sanitize, EscapeAndCut) {
    EXPECT_EQ(Escape("a\nb\rc\td\x1b[31m\x7f\\n é"), "a\\nb\\rc\\td\\x1b[31m\\x7f\\n é");
    // The explicit length is needed because a zero byte would end a plain C string.
    EXPECT_EQ(Escape(std::string_view("\0z", 2)), "\\x00z");
    EXPECT_EQ(Cut("abcdef", 6), "abcdef");
    EXPECT_EQ(Cut("abcdefg", 6), "abcdef…(cut, 7 bytes)");
    // Never half a character: "é" is two bytes.
    EXPECT_EQ(Cut("aéé", 2), "a…(cut, 5 bytes)");
    EXPECT_EQ(Cut("aéé", 3), "aé…(cut, 5 bytes)");
    // Cutting again must not cut the note or count its bytes: the length stays 7.
    EXPECT_EQ(Cut(Cut("abcdefg", 6), 6), "abcdef…(cut, 7 bytes)");
}

TEST(FileFilter, KeepsOrder) {
    EXPECT_TRUE(FileFilter({}, [](const std::string&) { return true; }).empty());
    // Sorted output would put "a" first, so this result shows that the input order is kept.
    EXPECT_EQ(FileFilter({"b", "ab", "c", "a"}, [](const std::string& s) { return s.find('a') != std::string::npos; }),
              (std::vector<std::string>{"ab", "a"}));
}

}  // namespace
}  // namespace brindle::logger
