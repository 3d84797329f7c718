/*
 * Runs an external command over the failed-token file and turns the way it ended into an Error.
 * The file is checked first, then the argument list is built, and the spawned process is waited
 * for, so the caller blocks until it ends.
 */
#include "cleanup.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

extern char** environ;

namespace kelpcast {
namespace {

// "/opt/x/tool" gives "/opt/x", "/tool" gives "/", and a bare "tool" gives ".".
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Starts the command directly (no shell, no search of PATH) with standard input
// from /dev/null and its output thrown away, and waits for its end.
Error runAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // File actions run in the order added, so descriptor 1 is already /dev/null when 2 is made its
    // copy.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not read here.
    if (rc != 0) return SystemError("start", args[0], rc);

    int status = 0;
    // A signal may interrupt the wait with EINTR; the child is still running then, so the wait
    // starts over.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return SystemError("wait for", args[0], errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) return Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
    return Error("the command ended abnormally");
}

}  // namespace

std::vector<std::string> cleanupArguments(const std::string& execPath, const std::string& failedTokensPath) {
    return {execPath, "-h", directoryOf(execPath), "-cmd", "clean_failed_token", "-f", failedTokensPath};
}

Error exitFailedTokens(const std::string& execPath, const std::string& failedTokensPath) {
    struct stat st {};
    // A file that cannot be examined counts as empty: success, with no command started.
    if (::stat(failedTokensPath.c_str(), &st) != 0 || st.st_size == 0) return {};
    return runAndWait(cleanupArguments(execPath, failedTokensPath));
}

}  // namespace kelpcast
