#pragma once

#include <sys/types.h>

#include <cstdint>

// What the soak sees of the server's process from outside, through /proc.
namespace brindle::soak {

struct ProcessView {
    long rssKiB = -1;
    long fds = -1;             // every open file descriptor
    long clientSockets = 0;    // TCP connections accepted on the server's port
    long backEndSockets = 0;   // TCP connections to the stand-in back end (the client's pool)
};

ProcessView Look(pid_t pid, uint16_t serverPort, uint16_t backEndPort);

}  // namespace brindle::soak
