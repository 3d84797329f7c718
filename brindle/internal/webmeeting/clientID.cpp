/*
 * Builds a new client id by packing its parts into 12 bytes and encoding them five bits at a time.
 * The host hash and the counter are set up once per process, on first use, and shared by all
 * threads; the atomic counter lets NewClientID run concurrently.
 */
#include "brindle/internal/webmeeting/clientID.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

namespace brindle::webmeeting {
namespace {

constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuv";

// FNV-1a: spreads a host identity over the three machine bytes.
uint32_t fnv1a(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Without a machine id or a host name, a random number stands in, and the identity then differs in
// each process.
std::string hostIdentity() {
    std::string id;
    if (std::ifstream in("/etc/machine-id"); in) std::getline(in, id);
    if (!id.empty()) return id;
    // The zero fill and the size less one keep the name terminated even if it is cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return std::to_string(std::random_device{}());
}

uint32_t machineID() {
    static const uint32_t id = fnv1a(hostIdentity());
    return id;
}

std::atomic<uint32_t>& counter() {
    static std::atomic<uint32_t> c{std::random_device{}()};
    return c;
}

}  // namespace

std::string EncodeClientID(const std::array<uint8_t, 12>& raw) {
    // 96 bits read five at a time from the most significant end; the last
    // character carries the final bit followed by four zero bits.
    std::string out;
    out.reserve(20);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : raw) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(alphabet[(buffer >> bits) & 0x1f]);
        }
    }
    // After 19 characters (95 bits) one bit is left; shifted by 4 it gives index 0 or 16, so the
    // last character is "0" or "g".
    if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
    return out;
}

std::string NewClientID() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    uint32_t machine = machineID();
    auto pid = static_cast<uint16_t>(::getpid());
    // Relaxed order is enough, as only distinct values matter. The low 24 bits are used, so the
    // count repeats after 16,777,216 ids.
    uint32_t count = counter().fetch_add(1, std::memory_order_relaxed);
    std::array<uint8_t, 12> raw = {
        uint8_t(seconds >> 24), uint8_t(seconds >> 16), uint8_t(seconds >> 8), uint8_t(seconds),
        uint8_t(machine >> 16), uint8_t(machine >> 8),  uint8_t(machine),
        uint8_t(pid >> 8),      uint8_t(pid),
        uint8_t(count >> 16),   uint8_t(count >> 8),    uint8_t(count),
    };
    return EncodeClientID(raw);
}

}  // namespace brindle::webmeeting
