#pragma once

// Process-level test support: the real brindle binary in a scratch installation.
//
//   Install in;                                   // bin/brindle and data/ under a temporary root
//   in.writeConfig("LogDir=...\nnodePort=0\n");
//   Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t pid) { ... });
//   // o.status, o.out, o.err
//
// run() waits (bounded) until the file holds the marker, calls whileReady with
// the server's pid, then ends the server with SIGTERM, as the service manager
// does, and waits (bounded) for the process to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace brindle::testing {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (bounded) until the file holds the text.
inline bool waitFor(const std::filesystem::path& file, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (slurp(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The port of the "listening on <addr>:<port> (...)" line, if the log has one.
inline std::optional<uint16_t> listeningPort(const std::filesystem::path& log) {
    std::smatch m;
    std::string text = slurp(log);
    if (!std::regex_search(text, m, std::regex(R"(listening on \S+:(\d+) \()"))) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(m[1]));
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
        namespace fs = std::filesystem;
        root_ = fs::temp_directory_path() / ("brindle-cli-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "data");
        fs::copy_file(fs::path(std::getenv("BRINDLE_BIN_DIR")) / "brindle", root_ / "bin" / "brindle");
    }
    ~Install() { std::filesystem::remove_all(root_); }

    const std::filesystem::path& root() const { return root_; }
    void writeConfig(const std::string& text) { std::ofstream(root_ / "data" / "redudev.conf") << text; }
    // A command that starts brindle, e.g. {"taskset", "-c", "0,1"} (found on PATH).
    void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    // Runs the binary; when `ready` names a file, waits until it holds `marker`
    // and then ends the server with SIGTERM, as the service manager does.
    Outcome run(const std::vector<std::string>& args, const std::filesystem::path& ready = {},
                const std::string& marker = {}, const std::function<void(pid_t)>& whileReady = {}) {
        using namespace std::chrono_literals;
        std::vector<std::string> argv = launcher_;
        argv.push_back((root_ / "bin" / "brindle").string());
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
        EXPECT_EQ(posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);

        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        bool signalled = false;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (!signalled && !ready.empty() && slurp(ready).find(marker) != std::string::npos) {
                if (whileReady) whileReady(pid);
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
    std::filesystem::path root_;
    std::vector<std::string> launcher_;
};

}  // namespace brindle::testing
