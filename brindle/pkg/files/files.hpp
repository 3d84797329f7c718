#pragma once

#include <cstddef>
#include <string>

#include "brindle/pkg/types/error.hpp"

// The one reader of the files that settings name: redudev.conf, iceservers.conf
// and the TLS certificate, key and CA, read at start-up and again on SIGHUP by
// the thread that handles signals. A setting can name any path, so the reader
// must never wait on one (a FIFO blocks its opener until a writer comes) nor
// read without end (/dev/zero).
namespace brindle::files {

// The most that one such file may hold: 1 MiB, far above any real certificate
// chain or configuration file.
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;

// The whole content of a regular file of at most `limit` bytes.
//
// The file is opened with O_NONBLOCK (a FIFO or a device returns at once), the
// opened descriptor is checked, not the path (which may be swapped meanwhile),
// and anything but a regular file is refused before a byte is read. At most
// limit + 1 bytes are read, so a file that grows while it is read is refused
// too. Every error text names the path; a failed open keeps its errno, so that
// a missing file (ENOENT) can be told from the others.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit = kMaxFileBytes);

}  // namespace brindle::files
