/*
 * Finds the files that this process can use but a given account cannot. CheckAccountAccess looks
 * the account up and returns early when it is unknown, is the caller itself, or the caller is not
 * root. Otherwise tryAs forks a child that takes the account's identity, runs attempt() on each
 * use and sends the errno values back through a pipe. Results are matched to uses by position
 * alone, so both sides must walk the same list in the same order.
 */
#include "brindle/internal/execution/accountAccess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "brindle/pkg/types/error.hpp"

namespace brindle::execution {
namespace {

struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

std::optional<Identity> lookUp(const std::string& account) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; the buffer is then 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown account is not an error to getpwnam_r: it returns 0 and leaves found null, so
    // both have to be tested.
    if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    Identity id{entry.pw_uid, entry.pw_gid, {}};
    // Room for 32 groups at first. For an account in 40, the first call fails and sets count to
    // 40, and the second call fits.
    int count = 32;
    id.groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(account.c_str(), entry.pw_gid, id.groups.data(), &count) < 0) {
        id.groups.resize(static_cast<size_t>(count));  // count now says how many there are
    }
    // Cuts the list to the groups really found. Entries left over would be zeros, and setgroups
    // would take them as group 0, root's group.
    id.groups.resize(static_cast<size_t>(count));
    return id;
}

std::string currentUser() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return entry.pw_name;
    }
    return fmt::format("uid {}", ::geteuid());
}

// 0 when the use succeeds, else its errno. Only system calls: it also runs in the
// child between fork and exit.
int attempt(const FileUse& use) {
    switch (use.need) {
        case Need::Read: {
            // Non-blocking: a FIFO in a file's place does not hold the check.
            int fd = ::open(use.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return errno;
            ::close(fd);
            return 0;
        }
        case Need::Write:
            // access() goes by the real user id. In the child, setuid called as root changes the
            // real id along with the effective one, so the answer is the account's.
            return ::access(use.path.c_str(), W_OK) == 0 ? 0 : errno;
        case Need::Create:
            // Making a file in a directory needs search permission (X_OK) as well as write
            // permission.
            return ::access(use.path.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    return EINVAL;
}

[[noreturn]] void childTries(const Identity& id, const std::vector<FileUse>& uses, int out) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Any failure ends the child with a non-zero status, so no file is tried under a
    // half-changed identity.
    if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 || ::setuid(id.uid) != 0) {
        ::_exit(3);
    }
    for (const auto& use : uses) {
        int err = attempt(use);
        if (::write(out, &err, sizeof err) != static_cast<ssize_t>(sizeof err)) ::_exit(4);
    }
    ::_exit(0);
}

// The errno of each use, tried by a child process as the account.
Result<std::vector<int>> tryAs(const Identity& id, const std::vector<FileUse>& uses) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, Error(fmt::format("pipe: {}", std::strerror(errno)), errno)};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        childTries(id, uses, fds[1]);
    }
    // Kept before the close calls, which may overwrite errno.
    int forkErr = errno;
    ::close(fds[1]);
    std::vector<int> results(uses.size());
    size_t got = 0, wanted = results.size() * sizeof(int);
    auto* bytes = reinterpret_cast<char*>(results.data());
    // Counts bytes, not integers, since a read may return only part of what was asked for: 3 uses
    // with a 4-byte int make 12 bytes. A read of 0 means that the child ended early; this works
    // only because the parent has closed its own copy of the write end.
    while (pid > 0 && got < wanted) {
        ssize_t n = ::read(fds[0], bytes + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    if (pid < 0) return {{}, Error(fmt::format("fork: {}", std::strerror(forkErr)), forkErr)};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Both tests must pass: every result arrived and the child ended with status 0. Otherwise the
    // partial results are dropped.
    if (got != wanted || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {{}, Error("the process that takes the account's identity failed")};
    }
    return {std::move(results), {}};
}

// When the path tried differs from the file, the text names both, as in "/var/log/a/b cannot be
// created by svc (/var/log: Permission denied)".
std::string deniedText(const FileUse& use, const std::string& account, int err) {
    std::string verb = use.need == Need::Read ? "read" : "written";
    if (use.path == use.file) return fmt::format("{} cannot be {} by {} ({})", use.file, verb, account, std::strerror(err));
    if (use.need == Need::Create) verb = "created";
    return fmt::format("{} cannot be {} by {} ({}: {})", use.file, verb, account, use.path, std::strerror(err));
}

}  // namespace

std::vector<Problem> CheckAccountAccess(const std::string& account, const std::vector<FileUse>& uses) {
    auto id = lookUp(account);
    if (!id) {
        return {{"account", fmt::format("{} does not exist: the files are checked as {}", account, currentUser()),
                 true}};
    }
    // Comes before the root test, so the account itself can run the check without being root.
    if (id->uid == ::geteuid()) return {};
    if (::geteuid() != 0) {
        return {{"account",
                 fmt::format("the files are checked as {}, not as {}: run -t as root or as {}", currentUser(), account,
                             account),
                 true}};
    }
    auto [results, err] = tryAs(*id, uses);
    if (err) return {{"account", fmt::format("cannot check the files as {}: {}", account, err.Text())}};
    std::vector<Problem> out;
    for (size_t i = 0; i < uses.size(); ++i) {
        // A root-only key file gives EACCES in the child and 0 here, so it is reported. A missing
        // file gives ENOENT in both and is passed over.
        if (results[i] == 0 || attempt(uses[i]) != 0) continue;
        out.push_back({uses[i].key, deniedText(uses[i], account, results[i])});
    }
    return out;
}

}  // namespace brindle::execution
