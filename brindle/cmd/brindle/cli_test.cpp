// Runs the real brindle binary through its start-up sequence.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A scratch installation: bin/brindle (a copy, so that "beside the executable"
// is this folder) and data/.
class Install {
public:
    Install() {
        root_ = fs::temp_directory_path() / ("brindle-cli-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "data");
        fs::copy_file(fs::path(std::getenv("BRINDLE_BIN_DIR")) / "brindle", root_ / "bin" / "brindle");
    }
    ~Install() { fs::remove_all(root_); }

    const fs::path& root() const { return root_; }
    void writeConfig(const std::string& text) { std::ofstream(root_ / "data" / "redudev.conf") << text; }

    // Runs the binary; when `ready` names a file, waits until it holds `marker`
    // and then ends the server with SIGTERM, as the service manager does.
    Outcome run(const std::vector<std::string>& args, const fs::path& ready = {}, const std::string& marker = {}) {
        std::vector<std::string> argv{(root_ / "bin" / "brindle").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = (root_ / "stdout").string(), err = (root_ / "stderr").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);

        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        bool signalled = false;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (!signalled && !ready.empty() && slurp(ready).find(marker) != std::string::npos) {
                kill(pid, SIGTERM);
                signalled = true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "brindle did not end";
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        Outcome o;
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }

private:
    fs::path root_;
};

TEST(Cli, VersionTouchesNothing) {
    Install in;
    Outcome o = in.run({"-v"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Version: 1.0.1.0\n");
    EXPECT_FALSE(fs::exists(in.root() / "bin" / "log"));
}

TEST(Cli, UndefinedOptionPrintsSummaryAndExitsTwo) {
    Install in;
    Outcome o = in.run({"-x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("flag provided but not defined: -x"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Path to the configuration file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find((in.root() / "data" / "redudev.conf").string()), std::string::npos) << o.err;
}

TEST(Cli, InvalidSuffixEndsWithStatusOne) {
    Install in;
    Outcome o = in.run({"install", "a/b"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("The suffix of the service name has been specified."), std::string::npos);
    EXPECT_NE(o.err.find("can be used as suffixes for service names."), std::string::npos);
}

TEST(Cli, MissingConfigurationRunsOnDefaultsWithLogsBesideTheExecutable) {
    Install in;
    fs::path logDir = in.root() / "bin" / "log";
    Outcome o = in.run({}, logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("redudev.conf"), std::string::npos) << o.out;
    EXPECT_NE(slurp(logDir / "error.log").find((in.root() / "data" / "redudev.conf").string()), std::string::npos);
    std::string info = slurp(logDir / "redudev.log");
    EXPECT_NE(info.find("] Starting server.\n"), std::string::npos);
    EXPECT_NE(info.find("          nodeWebhookURL: http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi\n"),
              std::string::npos);
    EXPECT_NE(info.find("              vodeCGIURL: http://localhost/cgi-bin/tvxa/tvxarsvwr.cgi\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(logDir / "debug.log"));
}

TEST(Cli, ConfigurationEntryMasksPasswords) {
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\nnodeBasicUser=alice\nnodeBasicPassword=s3cret-basic\n"
                   "nodeNTLMPassword=s3cret-ntlm\ngptProxyServerAuthPassword=\n");
    Outcome o = in.run({}, logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    std::string info = slurp(logDir / "redudev.log");
    auto start = info.find("] \n----------------");
    ASSERT_NE(start, std::string::npos) << info;
    std::string entry = info.substr(start + 2, info.find("\t\n", start) + 2 - start - 2);
    EXPECT_EQ(entry,
              "\n---------------- Configuration ----------------\n"
              "                  redudevURL: \n"
              "                    nodePort: 0\n"
              "              nodeAllowHosts: localhost\n"
              "                 nodeSSLCert: \n"
              "                   nodeSSLCa: \n"
              "                  nodeSSLKey: \n"
              "               nodeBasicUser: alice\n"
              "           nodeBasicPassword: ***\n"
              "                nodeNTLMUser: \n"
              "            nodeNTLMPassword: ***\n"
              "              nodeWebhookURL: http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi\n"
              "                  vodeCGIURL: http://localhost/cgi-bin/tvxa/tvxarsvwr.cgi\n"
              "              gptHTTPTimeout: 60\n"
              "        gptHTTPMaxConnection: \n"
              "          gptProxyServerName: \n"
              "          gptProxyServerPort: \n"
              "      gptProxyServerAuthUser: \n"
              "  gptProxyServerAuthPassword: \n"
              "-----------------------------------------------\n"
              "\t\n");
    for (const auto& f : fs::directory_iterator(logDir)) {
        EXPECT_EQ(slurp(f.path()).find("s3cret"), std::string::npos) << f.path();
    }
}

TEST(Cli, DebugModeOpensTheDebugLog) {
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n");
    // An option before a verb makes it a positional argument: the server runs.
    Outcome o = in.run({"-c", (in.root() / "data" / "redudev.conf").string(), "install", "debug"},
                       logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("The program was started in debug mode. The debug log will be output to \"debug.log\".\n"),
              std::string::npos);
    std::string debug = slurp(logDir / "debug.log");
    EXPECT_NE(debug.find("] Start logging.\n"), std::string::npos) << debug;
}

TEST(Cli, BadRotationSettingStopsStartUp) {
    Install in;
    in.writeConfig("LogDir=" + (in.root() / "logs").string() + "\nLogRotateTime=25:00:00\n");
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "invalid rotation time\ninvalid rotation time\n");
}

TEST(Cli, UnreadableConfigurationStopsStartUp) {
    Install in;
    fs::create_directories(in.root() / "data" / "redudev.conf");  // a directory cannot be read as a file
    fs::path logDir = in.root() / "bin" / "log";
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(slurp(logDir / "error.log").empty());
    EXPECT_FALSE(fs::exists(logDir / "redudev.log"));
}

}  // namespace
