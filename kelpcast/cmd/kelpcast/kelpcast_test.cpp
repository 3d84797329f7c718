// Command line, log file and input checks of the real kelpcast binary, on the
// paths that end before anything is sent.
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cleanup.hpp"
#include "testSupport.hpp"

namespace kelpcast::testing {
namespace {

class KelpcastTest : public ::testing::Test {
protected:
    void SetUp() override { ::umask(022); }
    TempDir dir;
};

TEST_F(KelpcastTest, MalformedCommandLineGivesUsageAndStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {"-x", "1"},
        {"-l", "log", "-h"},
        {"-f"},
        {"-l=log", "-failedExec"},
        {"-failedtokens", "x"},  // option names are case-sensitive
    };
    for (const auto& args : cases) {
        auto r = RunKelpcast(args);
        EXPECT_EQ(r.exitStatus, 2) << args[0];
        EXPECT_NE(r.err.find("usage: kelpcast"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(KelpcastTest, MissingLogPathWritesOnlyToStandardError) {
    auto r = RunKelpcast({"-f", dir / "581_tokens.json", "-failedTokens", dir / "failed"}, {});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Invalid argment.");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// The log entry for a missing option shows all three values, spelled as given.
TEST_F(KelpcastTest, MissingOptionIsLoggedWithAllThreeValues) {
    std::string log = dir / "push.log";
    struct Case {
        std::vector<std::string> args;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {{"-l", log}, "Invalid argment. -f= -failedTokens=-failedExec="},
        {{"-l=" + log, "-f=a.json", "-failedTokens", "ft"}, "Invalid argment. -f=a.json -failedTokens=ft-failedExec="},
        {{"--l", log, "-failedExec", "/bin/x"}, "Invalid argment. -f= -failedTokens=-failedExec=/bin/x"},
        // Everything after the first non-option is ignored.
        {{"-l", log, "stop", "-f", "a", "-failedTokens", "b", "-failedExec", "c"},
         "Invalid argment. -f= -failedTokens=-failedExec="},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        auto r = RunKelpcast(c.args);
        EXPECT_EQ(r.exitStatus, 1);
        // The error that ends the run reaches standard error too, once.
        EXPECT_EQ(r.err, "kelpcast: " + c.entry + "\n");
        EXPECT_EQ(ReadFile(log), "HTTPS_PROXY=\n" + c.entry + "\n");
    }
}

TEST_F(KelpcastTest, LogEntryShowsHttpsProxyWithItsPasswordMasked) {
    std::string log = dir / "push.log";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://proxy.example:3128", "http://proxy.example:3128"},
        {"http://user:secret@proxy.example:3128", "http://user:***@proxy.example:3128"},
        {"user:p@ss@proxy.example:3128/x", "user:***@proxy.example:3128/x"},
        {"http://user@proxy.example:3128", "http://user@proxy.example:3128"},
    };
    for (const auto& [value, shown] : cases) {
        std::filesystem::remove(log);
        auto r = RunKelpcast({"-l", log}, {{"HTTPS_PROXY", value}});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), "HTTPS_PROXY=" + shown + "\nInvalid argment. -f= -failedTokens=-failedExec=\n");
    }
}

TEST_F(KelpcastTest, LogIsAppendedAndItsDirectoriesAreCreated) {
    std::string log = dir / "a/b/push.log";
    RunKelpcast({"-l", log});
    RunKelpcast({"-l", log, "-f", "t.json"});
    EXPECT_EQ(ReadFile(log),
              "HTTPS_PROXY=\nInvalid argment. -f= -failedTokens=-failedExec=\n"
              "HTTPS_PROXY=\nInvalid argment. -f=t.json -failedTokens=-failedExec=\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(KelpcastTest, UnwritableLogFallsBackToStandardError) {
    WriteFile(dir / "plain", "");
    const std::string entry = "Invalid argment. -f= -failedTokens=-failedExec=\n";
    auto r = RunKelpcast({"-l", dir / "plain/push.log"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Invalid open file. file=" + (dir / "plain/push.log") + " error=open " +
                         (dir / "plain/push.log") + ": Not a directory\n" + entry);

    r = RunKelpcast({"-l", "/dev/full"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Invalid write file. file=/dev/full error=write /dev/full: No space left on device\n" + entry);
}

TEST_F(KelpcastTest, UnreadableTokenFileIsLoggedAndKept) {
    std::string log = dir / "push.log";
    std::string tokens = dir / "581_tokens.json";
    struct Case {
        std::optional<std::string> content;  // nullopt: no file
        std::string error;                   // the logged error text, or its start
    };
    const std::vector<Case> cases = {
        {std::nullopt, "open " + tokens + ": No such file or directory"},
        {"{\"data\": {\"type\": \"receive_dm\"}", tokens + " is not valid JSON"},
        {"[1, 2]", tokens + " holds a JSON array, not an object"},
        {std::string("{\"data\": {}, \"token\": {}}\0{\"token\": 1}", 38), tokens + " is not valid JSON"},
        {R"({"data": {"type": 1}, "token": {}})", "\"data\".\"type\" is a JSON number, not a string"},
        {R"({"data": [], "token": {}})", "\"data\" is a JSON array, not an object"},
        {R"({"data": {}, "token": {"ja": "abc"}})", "\"token\".\"ja\" is a JSON string, not an array"},
        {R"({"data": {}, "token": {"ja": ["abc", true]}})", "\"token\".\"ja\"[1] is a JSON boolean, not a string"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        std::filesystem::remove(tokens);
        if (c.content) WriteFile(tokens, *c.content);
        auto r = RunKelpcast({"-l", log, "-f", tokens, "-failedTokens", dir / "failed", "-failedExec", "/bin/false"});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), "HTTPS_PROXY=\nInvalid get token. File Name=" + tokens + " Error=" + c.error + "\n");
        EXPECT_EQ(r.err, "kelpcast: Invalid get token. File Name=" + tokens + " Error=" + c.error + "\n");
        EXPECT_EQ(Exists(tokens), c.content.has_value());
    }
}

// The report goes only to a regular file. A FIFO must neither hold the run
// (no reader: opening it would wait for one) nor receive the line (a reader).
TEST_F(KelpcastTest, ReportPathThatIsNoRegularFileIsRefusedWithoutWaiting) {
    std::string log = dir / "push.log";
    std::string fifo = dir / "report.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string name;
        std::string path;
        bool reader;  // the test holds the FIFO open for reading
        std::string error;
    };
    const std::vector<Case> cases = {
        {"FIFO without a reader", fifo, false, fifo + " is a FIFO, not a regular file"},
        {"FIFO with a reader", fifo, true, fifo + " is a FIFO, not a regular file"},
        {"character device", "/dev/null", false, "/dev/null is a character device, not a regular file"},
        {"directory", dir.Path(), false, dir.Path() + " is a directory, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        int readEnd = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        auto r = RunKelpcast({"-l", log}, {{"KELPCAST_REPORT", c.path}}, std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 1);  // the run's own status: the report does not change it
        EXPECT_EQ(ReadFile(log), "HTTPS_PROXY=\nInvalid argment. -f= -failedTokens=-failedExec=\n"
                                 "HTTPS_PROXY=\nInvalid write report. File Name=" + c.path + " Error=" + c.error + "\n");
        if (readEnd >= 0) {
            char byte;
            EXPECT_LE(::read(readEnd, &byte, 1), 0);  // nothing was written into the FIFO
            ::close(readEnd);
        }
    }
    // A report path that does not exist yet is created, as before.
    auto r = RunKelpcast({"-l", log}, {{"KELPCAST_REPORT", dir / "reports/run.jsonl"}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(ReadFile(dir / "reports/run.jsonl").find("\"exit_status\":1"), std::string::npos);
}

// The clean-up command is started directly: its path may hold characters that
// a shell would act on.
TEST_F(KelpcastTest, CleanupCommandGetsItsSixArgumentsAndNoInput) {
    std::filesystem::create_directory(dir / "clean up;dir");
    std::string command = dir / "clean up;dir/cleanup.sh";
    std::string failed = dir / "failed tokens";

    WriteRecordingCommand(command, 0);
    EXPECT_FALSE(exitFailedTokens(command, failed));  // no file: nothing to clean
    WriteFile(failed, "");
    EXPECT_FALSE(exitFailedTokens(command, failed));  // empty file: nothing either
    EXPECT_FALSE(Exists(dir / "clean up;dir/args"));

    WriteFile(failed, "tok\n");
    EXPECT_FALSE(exitFailedTokens(command, failed));
    EXPECT_EQ(ReadFile(dir / "clean up;dir/args"),
              "-h\n" + (dir / "clean up;dir") + "\n-cmd\nclean_failed_token\n-f\n" + failed + "\n");
    EXPECT_EQ(ReadFile(dir / "clean up;dir/stdin"), "/dev/null\n");

    WriteRecordingCommand(command, 3);
    EXPECT_EQ(exitFailedTokens(command, failed).Text(), "exit status 3");
    EXPECT_EQ(exitFailedTokens(dir / "absent", failed).Text(),
              "start " + (dir / "absent") + ": No such file or directory");
}

TEST(CleanupArguments, DirectoryPartOfTheCommandPath) {
    EXPECT_EQ(cleanupArguments("cleanup", "f")[2], ".");
    EXPECT_EQ(cleanupArguments("bin/cleanup", "f")[2], "bin");
    EXPECT_EQ(cleanupArguments("/opt/suite/bin/cleanup", "f")[2], "/opt/suite/bin");
    EXPECT_EQ(cleanupArguments("/cleanup", "f")[2], "/");
}

}  // namespace
}  // namespace kelpcast::testing
