/*
 * Checks that the error helpers both return their text and write it to the "error" log, that the
 * WebSocket trace is written only while the AllWebSocketLog setting is exactly "on", and how a
 * request body is read by its Content-Length. The fixture resets logger and config and opens two
 * logs in a scratch directory. The tests log through the helpers, then read the files back through
 * lines().
 */
#include "brindle/internal/common/common.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindle::common {
namespace {

namespace fs = std::filesystem;

class CommonTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::ResetForTest();
        config::ResetForTest();
        // The process id keeps test processes that run at the same time apart; remove_all clears
        // what an earlier run with the same id left behind.
        dir_ = fs::temp_directory_path() / ("brindle-common-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        ASSERT_FALSE(logger::CreateLogger("error", dir_.string(), "error.log", "day", "14"));
        ASSERT_FALSE(logger::CreateLogger("ws", dir_.string(), "websocket.log", "day", "14"));
    }
    void TearDown() override {
        logger::ResetForTest();
        fs::remove_all(dir_);
    }
    // The messages of a log file, time stamps cut off.
    std::vector<std::string> lines(const std::string& file) {
        std::ifstream in(dir_ / file);
        std::vector<std::string> out;
        // The cut falls after the first "] ", so brackets in the message itself, as in "[a 1 2]",
        // survive.
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
    fs::path dir_;
};

TEST_F(CommonTest, ErrorWithLogJoinsInPrintStyle) {
    // No blank is put next to a string, but one stands between two numbers.
    EXPECT_EQ(ErrorWithLog("value:", 42).Text(), "value:42");
    EXPECT_EQ(ErrorWithLog(1, 2).Text(), "1 2");
    EXPECT_EQ(ErrorWithLogf("type {} is not found. remoteAddr: {}", "x", "1.2.3.4:5").Text(),
              "type x is not found. remoteAddr: 1.2.3.4:5");
    EXPECT_EQ(lines("error.log"),
              (std::vector<std::string>{"value:42", "1 2", "type x is not found. remoteAddr: 1.2.3.4:5"}));
}

TEST_F(CommonTest, WebSocketTraceOnlyWhenExactlyOn) {
    for (const char* v : {"off", "On", "ON", ""}) {
        config::Set("AllWebSocketLog", v);
        OutputWebSocketLog("Nobody is connecting.");
        OutputWebSocketLogf("user: [{}] connections: [{}]", "u", 1);
    }
    // The "ws" logger exists by now, so this also expects that creating it makes no file.
    EXPECT_FALSE(fs::exists(dir_ / "websocket.log"));
    config::Set("AllWebSocketLog", "on");
    OutputWebSocketLog("Nobody is connecting.");
    // Here a blank follows the string too, unlike in ErrorWithLog.
    OutputWebSocketLog("a", 1, 2);
    OutputWebSocketLogf("user: [{}] connections: [{}]", "u", 1);
    EXPECT_EQ(lines("websocket.log"),
              (std::vector<std::string>{"[Nobody is connecting.]", "[a 1 2]", "user: [u] connections: [1]"}));
}

TEST(ReadBodyForString, ContentLengthRules) {
    helper::HttpRequest get;
    EXPECT_EQ(ReadBodyForString(get).err.Text(), "parsing \"\": invalid syntax");
    helper::HttpRequest empty{.headers = {{"Content-Length", "0"}}};
    auto r = ReadBodyForString(empty);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, "");
    // The lower-case header name must be found as well.
    helper::HttpRequest big{.headers = {{"content-length", "10000"}}, .body = std::string(10000, 'b')};
    EXPECT_EQ(ReadBodyForString(big).value.size(), 10000u);
    // A length far above what arrived yields just the bytes that are there.
    helper::HttpRequest shortBody{.headers = {{"Content-Length", "999999999"}}, .body = "abc"};
    EXPECT_EQ(ReadBodyForString(shortBody).value, "abc");
    helper::HttpRequest bad{.headers = {{"Content-Length", "12a"}}};
    EXPECT_EQ(ReadBodyForString(bad).err.Text(), "parsing \"12a\": invalid syntax");
}

}  // namespace
}  // namespace brindle::common
