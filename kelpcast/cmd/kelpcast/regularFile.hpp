#pragma once

#include <string>
#include <sys/types.h>

#include "error.hpp"

namespace kelpcast {

// Files kelpcast reads from the suite or writes its report to must be regular
// files: a FIFO or a device in their place would hold the run (opening a FIFO
// waits for its other end) or swallow what is written. Such files are opened
// with O_NONBLOCK, so that the open itself cannot wait, and then checked here.

// No error when the open descriptor is a regular file (its size then goes to
// `size` when given); otherwise "<path> is a FIFO, not a regular file" (or
// whatever it is).
Error requireRegularFile(int fd, const std::string& path, off_t* size = nullptr);

// The same error for a path that exists and is not a regular file; no error
// for a regular file or a missing one. For an open that failed (ENXIO: a FIFO
// without a reader; EISDIR), this says what is in the way.
Error notRegularFile(const std::string& path);

}  // namespace kelpcast
