/*
 * Checks which lines the settings reader accepts and the exact bytes the rewriter returns, first
 * on strings held in tables, then through real files. The table tests touch neither the disk nor
 * the process-wide store, so their cases cannot affect one another. The file tests share a fixture
 * that empties the store and makes a directory before each test; the settings file does not exist
 * until a test puts it there.
 */
#include "brindle/pkg/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

namespace brindle::config {
namespace {

// Assigning through the map lets a later duplicate key replace an earlier one, as Set does during
// Load; the order of the calls is lost.
std::map<std::string, std::string> read(std::string_view text) {
    std::map<std::string, std::string> out;
    ForEachSetting(text, "=", [&](std::string_view k, std::string_view v) { out[std::string(k)] = std::string(v); });
    return out;
}

struct ReadCase {
    const char* name;
    // Owns its bytes with their length, so that the binary case can carry a zero byte, which would
    // cut a C string short.
    std::string text;
    std::map<std::string, std::string> want;
};

TEST(ConfigRead, SettingLineShapes) {
    // A key needs a first character plus at least one word character: in "a=1" the 'a' is taken as
    // the first, '=' is no word character, and the line is dropped. In "ab===" the three
    // separators leave no value, so the last goes back and becomes the value "=".
    const ReadCase cases[] = {
        {"plain", "nodePort=3005\n", {{"nodePort", "3005"}}},
        {"blank before separator", "nodePort =3005\n", {}},
        {"blank after separator", "nodePort= 3005\n", {}},
        {"two separators act as one", "nodePort==3005\n", {{"nodePort", "3005"}}},
        {"only separators after key", "ab===\n", {{"ab", "="}}},
        {"comment line", "#nodePort=3005\n", {}},
        {"leading blank", " nodePort=3005\n", {}},
        {"leading tab", "\tnodePort=3005\n", {}},
        {"one-character key", "a=1\n", {}},
        {"words after the value", "LogDir=/var/log extra words\n", {{"LogDir", "/var/log"}}},
        {"value with = and #", "redudevURL=http://h:1/p?a=b#frag\n", {{"redudevURL", "http://h:1/p?a=b#frag"}}},
        {"later line wins", "k1=a\nk1=b\n", {{"k1", "b"}}},
        {"carriage return ends the value", "k1=v\r\n", {{"k1", "v"}}},
        {"no line feed at the end", "k1=v", {{"k1", "v"}}},
        {"empty value", "k1=\n", {}},
        {"non-word character in key", "k-1=v\n", {}},
        {"first character may be a symbol", "$key=v\n", {{"$key", "v"}}},
        {"binary garbage", std::string("\xff\xfe\x00=\n\x01\x02=3", 10), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text), c.want) << c.name;
    }
}

struct RewriteCase {
    const char* name;
    const char* text;
    const char* want;
};

TEST(ConfigRewrite, KeepsEveryOtherByte) {
    // The replaced part runs from the separators to a '#' or the end of the line, so a blank
    // before the comment and a carriage return go with the old value. An append puts a line feed
    // first even after a final one, hence the empty line in "a1=x\n\nredudevURL=...".
    const RewriteCase cases[] = {
        {"simple", "a1=x\nredudevURL=http://h:3001\nb1=y\n", "a1=x\nredudevURL=http://h:3005\nb1=y\n"},
        {"comment stays, blank before it goes", "redudevURL=http://h:1 # note\n", "redudevURL=http://h:3005# note\n"},
        {"two lines both rewritten", "redudevURL=a\nredudevURL=b\n", "redudevURL=http://h:3005\nredudevURL=http://h:3005\n"},
        {"missing key appended", "a1=x\n", "a1=x\n\nredudevURL=http://h:3005"},
        {"empty value appended", "redudevURL=\n", "redudevURL=\n\nredudevURL=http://h:3005"},
        {"carriage return replaced", "redudevURL=old\r\nz1=1\r\n", "redudevURL=http://h:3005\nz1=1\r\n"},
        {"double separator", "redudevURL==old\n", "redudevURL==http://h:3005\n"},
        {"longer key untouched", "redudevURLX=old\n", "redudevURLX=old\n\nredudevURL=http://h:3005"},
        {"empty file", "", "\nredudevURL=http://h:3005"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RewriteSetting(c.text, "=", "redudevURL", "http://h:3005"), c.want) << c.name;
    }
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTest();
        // Process id and test name keep tests that run at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("brindle-config-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "redudev.conf").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the test goes on.
    void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string get() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(ConfigFile, LoadKeepsDefaultsAndOverridesFromFile) {
    Set("LogDir", "log");
    Set("nodePort", "1");
    put("nodePort=3005\n# comment\n");
    EXPECT_FALSE(Load(path_, "="));
    EXPECT_EQ(Get("nodePort"), "3005");
    EXPECT_EQ(Get("LogDir"), "log");
    EXPECT_EQ(Get("never"), "");
}

TEST_F(ConfigFile, LoadOfMissingFileFailsAndLeavesStore) {
    Set("nodePort", "1");
    Error err = Load(path_ + ".missing", "=");
    ASSERT_TRUE(err);
    // The errno of the failed open must survive through ReadFile and Load, so that callers can
    // recognise a missing file.
    EXPECT_EQ(err.SysErrno(), ENOENT);
    EXPECT_EQ(Get("nodePort"), "1");
}

TEST_F(ConfigFile, WriteRewritesOnDiskOnlyAndLoadReadsAppendedLine) {
    put("redudevURL=\n");
    // Differs from the value written below, so a Write that also changed the store would show.
    Set("redudevURL", "store");
    ASSERT_FALSE(Write(path_, "=", "redudevURL", "http://h:3002"));
    EXPECT_EQ(get(), "redudevURL=\n\nredudevURL=http://h:3002");
    EXPECT_EQ(Get("redudevURL"), "store");
    // The first line has one separator and no value and is skipped; the appended line counts
    // although no line feed ends it.
    ASSERT_FALSE(Load(path_, "="));
    EXPECT_EQ(Get("redudevURL"), "http://h:3002");
}

// Write reads before it opens with O_CREAT, so the failed read returns before a file could be
// created.
TEST_F(ConfigFile, WriteOfMissingFileFailsAndCreatesNothing) {
    EXPECT_TRUE(Write(path_, "=", "redudevURL", "x"));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace brindle::config
