#pragma once

#include <array>
#include <cstdint>
#include <string>

// Client ids: 12 bytes (4-byte Unix time in seconds, 3-byte machine id, 2-byte
// process id, 3-byte counter, all big-endian) written as 20 characters of
// lowercase base32hex (0-9, a-v). Time, machine and process keep ids apart across
// restarts and servers; the counter, started at a random value, within a process.
namespace brindle::webmeeting {

std::string NewClientID();

// The text form of the 12 bytes (exposed for tests).
std::string EncodeClientID(const std::array<uint8_t, 12>& raw);

}  // namespace brindle::webmeeting
