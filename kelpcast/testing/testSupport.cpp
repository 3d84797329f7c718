/*
 * Runs the program under test as a child process in a controlled environment and returns its exit
 * status and both outputs, with small file, directory and polling helpers underneath. RunKelpcast
 * builds the argument and environment arrays, sends the child's outputs to files in a TempDir,
 * polls for its end through WaitFor and reads the files back once the child has been reaped.
 */
#include "testSupport.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kelpcast::testing {
namespace {

// The proxy suffix matches in any case, because HTTPS_PROXY and https_proxy are both in use; the
// other names must match exactly.
bool isControlledVariable(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.ends_with("_proxy") || name == "GOOGLE_APPLICATION_CREDENTIALS" || name.starts_with("KELPCAST_");
}

// The filter applies to inherited entries only, so a test can still hand the child a KELPCAST_
// variable through `env`. Inherited entries that `env` also names are dropped, so an override
// never appears twice.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!isControlledVariable(name) && !env.contains(name)) out.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// The result points into `texts`, which must outlive it and stay unchanged. The closing null marks
// the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = "/tmp/kelpcast-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
    // The temporary stream closes at the end of this statement, before the mode is set. chmod
    // ignores the umask and also changes a file that already existed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a zero limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

RunResult RunKelpcast(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env,
                      std::chrono::milliseconds deadline) {
    const char* binDir = std::getenv("BRINDLE_BIN_DIR");
    std::string binary = std::string(binDir ? binDir : ".") + "/kelpcast";
    TempDir outputs;

    std::vector<std::string> argvTexts{binary};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = childEnvironment(env);
    auto argv = pointers(argvTexts);
    auto envp = pointers(envTexts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With files instead of pipes, a child that prints a lot cannot block on a full pipe while
    // this process only polls.
    posix_spawn_file_actions_addopen(&actions, 1, (outputs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (outputs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);

    int status = 0;
    RunResult result;
    // With WNOHANG, waitpid returns 0 while the child runs; the poll that returns the pid has also
    // reaped it and filled in `status`.
    result.timedOut = !WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (result.timedOut) {
        ::kill(pid, SIGKILL);
        // A killed child must still be reaped, and a signal may interrupt the wait.
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) throw std::runtime_error("waitpid failed");
        }
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(outputs / "out");
    result.err = ReadFile(outputs / "err");
    return result;
}

void WriteRecordingCommand(const std::string& path, int exitStatus) {
    // The script finds its directory from $0, so the records land beside it whatever the caller's
    // working directory. Mode 0755 makes it executable.
    WriteFile(path,
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
              "readlink /proc/$$/fd/0 > \"$dir/stdin\"\n"
              "echo 'clean-up output'\n"
              "echo 'clean-up errors' >&2\n"
              "exit " + std::to_string(exitStatus) + "\n",
              0755);
}

}  // namespace kelpcast::testing
