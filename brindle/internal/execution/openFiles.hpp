#pragma once

#include <sys/resource.h>

#include <string>

// Every WebSocket connection holds a descriptor, and so does every outbound
// request: the default soft limit of 1,024 would cap the server at about a
// thousand connections although the hard limit allows far more.
namespace brindle::execution {

struct OpenFilesLimit {
    rlim_t before = 0;  // soft limit found at start-up
    rlim_t soft = 0;    // soft limit in force afterwards
    rlim_t hard = 0;
    std::string error;  // why the soft limit could not be raised, if it could not
};

// Raises the soft limit on open descriptors to the hard limit (or to the
// kernel's per-process ceiling when the hard limit is unlimited).
OpenFilesLimit RaiseOpenFilesLimit();

// The line the start-up log shows for it.
std::string Describe(const OpenFilesLimit& limit);

}  // namespace brindle::execution
