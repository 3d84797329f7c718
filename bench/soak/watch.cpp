/*
 * Counts a process's TCP connections by joining two views of /proc. countSockets first gathers the
 * inodes behind the process's descriptors, then walks the tcp and tcp6 tables and keeps the rows
 * whose inode is among them. Look adds resident memory and the descriptor total. The values are
 * read one after another, so under load they need not belong to the same instant.
 */
#include "watch.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "serverChild.hpp"

namespace brindle::soak {
namespace {

// The inodes of the process's sockets.
std::unordered_set<std::string> socketInodes(pid_t pid) {
    std::unordered_set<std::string> inodes;
    std::string dirName = fmt::format("/proc/{}/fd", pid);
    DIR* dir = opendir(dirName.c_str());
    if (dir == nullptr) return inodes;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        std::string link = dirName + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view t(target, static_cast<size_t>(n));
        // "socket:[12345]" has 14 characters; skipping 8 and taking 14 - 9 = 5 leaves "12345".
        if (t.rfind("socket:[", 0) == 0) inodes.emplace(t.substr(8, t.size() - 9));
    }
    closedir(dir);
    return inodes;
}

// "0100007F:0BB9" -> 3001
unsigned portOf(const std::string& address) {
    return static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
}

// Counts the process's TCP sockets by the ports at their two ends.
void countSockets(pid_t pid, uint16_t serverPort, uint16_t backEndPort, ProcessView& view) {
    auto inodes = socketInodes(pid);
    constexpr const char* kListening = "0A";
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // The table lists the sockets of the process's whole network namespace, so rows of
            // other processes are dropped here.
            if (!inodes.count(inode)) continue;
            // The listening socket has the server's port too but is no client.
            if (portOf(local) == serverPort && state != kListening) ++view.clientSockets;
            if (portOf(remote) == backEndPort) ++view.backEndSockets;
        }
    }
}

}  // namespace

ProcessView Look(pid_t pid, uint16_t serverPort, uint16_t backEndPort) {
    ProcessView view;
    view.rssKiB = bench::RssKiB(pid);
    view.fds = bench::OpenFds(pid);
    countSockets(pid, serverPort, backEndPort, view);
    return view;
}

}  // namespace brindle::soak
