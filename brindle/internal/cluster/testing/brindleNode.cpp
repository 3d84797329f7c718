/*
 * Runs the brindle program as a child process for cluster tests. The constructor writes the node's
 * configuration into its own directory and calls Start, which spawns the process and polls its log
 * until the node is ready. Kill signals the process and reaps it, leaving directory, id and port
 * as they were, so that a later Start brings back the same node.
 */
#include "brindle/internal/cluster/testing/brindleNode.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "brindle/internal/cluster/testing/redisServer.hpp"

extern char** environ;

namespace brindle::cluster::testing {
namespace fs = std::filesystem;

namespace {

// A file that does not exist yet reads as an empty string, so the log can be polled before the
// process has created it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

BrindleNode::BrindleNode(const fs::path& root, const std::string& id, const std::string& redisUrl,
                         const std::map<std::string, std::string>& settings, Wait wait)
    : dir_(root / id), id_(id), port_(FreePort()) {
    fs::create_directories(dir_ / "log");
    std::ofstream conf(dir_ / "redudev.conf");
    conf << "nodePort=" << port_ << "\nLogDir=" << (dir_ / "log").string() << "\nclusterRedisURL=" << redisUrl
         << "\nclusterNodeId=" << id << "\n";
    for (const auto& [k, v] : settings) conf << k << "=" << v << "\n";
    // Closing flushes the buffered lines to disk before the child process reads them.
    conf.close();
    Start(wait);
}

BrindleNode::~BrindleNode() { Kill(SIGTERM); }

void BrindleNode::Start(Wait wait) {
    std::string exe = (fs::path(std::getenv("BRINDLE_BIN_DIR")) / "brindle").string();
    std::string conf = (dir_ / "redudev.conf").string();
    std::vector<char*> argv{exe.data(), const_cast<char*>("-c"), conf.data(), nullptr};
    // A restart appends to the former run's log: only what comes after counts.
    const size_t logged = InfoLog().size();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir_ / "stdout").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // A failed ASSERT returns from this function only, which is why Start returns void; the caller
    // carries on.
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (wait == Wait::No) return;
    // If the former run left 5000 bytes, the search starts at byte 5000, so its "listening on"
    // line cannot count for this run.
    auto since = [&](const std::string& line) {
        const std::string log = InfoLog();
        return log.size() > logged && log.find(line, logged) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return since("cluster: node [" + id_ + "] connected to Redis") && since("listening on"); },
                          std::chrono::seconds(20)))
        << InfoLog() << slurp(dir_ / "stdout");
}

void BrindleNode::Kill(int signal) {
    // Makes a second call harmless, such as the destructor's after a test's own Kill. It also
    // keeps -1 away from kill(), which would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the process number may be given to another process, so it is forgotten here.
    pid_ = -1;
}

std::string BrindleNode::InfoLog() const { return slurp(dir_ / "log" / "redudev.log"); }
std::string BrindleNode::ErrorLog() const { return slurp(dir_ / "log" / "error.log"); }
std::string BrindleNode::Console() const { return slurp(dir_ / "stdout"); }

}  // namespace brindle::cluster::testing
