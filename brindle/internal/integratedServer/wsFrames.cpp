/*
 * Turns WebSocket frame headers and close payloads into checked values and builds the short
 * control frames sent back. A header is read in two steps: its second byte goes to RestSize, which
 * tells how many more header bytes to fetch, and Parse then judges the whole header. Errors come
 * back through an error_code that each parser clears first, so it has to be read before the result
 * is used. Payload bytes are unmasked separately, and close reasons go through the same
 * incremental UTF-8 check that can follow text across pieces.
 */
#include "brindle/internal/integratedServer/wsFrames.hpp"

#include <algorithm>
#include <cstring>

namespace brindle::integratedServer {
namespace {

namespace websocket = boost::beast::websocket;
using websocket::error;

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMasked = 0x80;

bool isKnown(uint8_t op) {
    switch (static_cast<wsOpcode>(op)) {
        case wsOpcode::Continuation:
        case wsOpcode::Text:
        case wsOpcode::Binary:
        case wsOpcode::Close:
        case wsOpcode::Ping:
        case wsOpcode::Pong:
            return true;
    }
    return false;
}

// The statuses a close frame may carry: the defined ones but those reserved
// for a missing status and an abnormal end, and those of the ranges for
// libraries, frameworks and applications.
bool isSendableStatus(uint16_t code) {
    if (code < 1000) return false;
    if (code <= 1015) {
        return code != 1004 && code != 1005 && code != 1006 && code != 1014 && code != 1015;
    }
    // Statuses 1016 to 2999 get past both tests above and are refused here.
    return code >= 3000;
}

// Builds a final, unmasked frame. The payload is cut at 125 bytes, the most a control frame may
// carry, so the length fits the 7-bit field and the whole frame is at most 127 bytes.
controlFrame control(wsOpcode op, std::span<const uint8_t> payload) {
    controlFrame f;
    const size_t n = std::min<size_t>(payload.size(), 125);
    f.bytes[0] = kFin | static_cast<uint8_t>(op);
    f.bytes[1] = static_cast<uint8_t>(n);
    std::copy_n(payload.begin(), n, f.bytes.begin() + 2);
    f.size = static_cast<uint8_t>(2 + n);
    return f;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Header bytes that follow the first two: the extended length, then the mask key. For example 0xFE
// is masked with length 126, giving 2 + 4 = 6, while 0x85 gives just the 4 key bytes.
size_t clientFrame::RestSize(uint8_t second) {
    const uint8_t len = second & 0x7f;
    return (len == 126 ? 2 : len == 127 ? 8 : 0) + ((second & kMasked) != 0 ? 4 : 0);
}

// Needs the first two bytes plus the RestSize of the second in h. The inMessage flag says whether
// a fragmented message is still unfinished, which makes a continuation legal and a new text or
// binary frame illegal. When ec is set, the returned frame may be only partly filled in.
clientFrame clientFrame::Parse(std::span<const uint8_t> h, bool inMessage, boost::system::error_code& ec) {
    clientFrame f;
    ec = {};
    const uint8_t op = h[0] & 0x0f;
    f.opcode = static_cast<wsOpcode>(op);
    f.fin = (h[0] & kFin) != 0;
    f.length = h[1] & 0x7f;
    if (!isKnown(op)) {
        ec = error::bad_opcode;
    } else if (IsControl(f.opcode)) {
        // Here length is still the raw 7-bit field, so 126 and 127, which announce an extended
        // length, also count as too big for a control frame.
        if (!f.fin) ec = error::bad_control_fragment;
        else if (f.length > 125) ec = error::bad_control_size;
    } else if (f.opcode == wsOpcode::Continuation) {
        if (!inMessage) ec = error::bad_continuation;
    } else if (inMessage) {
        ec = error::bad_data_frame;
    }
    if (ec) return f;
    // This return must precede the copy of the key below, since RestSize counts no key bytes for
    // an unmasked frame.
    if ((h[1] & kMasked) == 0) {
        ec = error::bad_unmasked_frame;
        return f;
    }
    if ((h[0] & kReservedBits) != 0) {
        ec = error::bad_reserved_bits;
        return f;
    }
    size_t at = 2;
    if (f.length == 126) {
        f.length = (uint64_t{h[2]} << 8) | h[3];
        at = 4;
        // The shortest length form is required: bytes 00 64 spell 100, which fits the 7-bit field,
        // so they are refused.
        if (f.length < 126) ec = error::bad_size;
    } else if (f.length == 127) {
        f.length = 0;
        for (size_t i = 0; i < 8; ++i) f.length = (f.length << 8) | h[2 + i];
        at = 10;
        // A length with the top bit set is left to the message limit.
        if (f.length < 65536) ec = error::bad_size;
    }
    std::copy_n(h.begin() + at, 4, f.mask.begin());
    return f;
}

// The key position restarts at zero on every call, so a payload handled in pieces needs each piece
// but the last to be a multiple of four bytes long.
void Unmask(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask) {
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= mask[i & 3];
}

// Takes the payload already unmasked. An empty one is valid and gives none, but so does every
// failure, so only ec tells them apart.
websocket::close_code ParseClose(std::string_view payload, boost::system::error_code& ec) {
    ec = {};
    if (payload.empty()) return websocket::close_code::none;
    if (payload.size() == 1) {
        ec = error::bad_close_size;
        return websocket::close_code::none;
    }
    // The casts to uint8_t keep a signed char from spreading its sign bit into the status. Bytes
    // 03 E8 give 1000.
    const uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
    if (!isSendableStatus(code)) {
        ec = error::bad_close_code;
        return websocket::close_code::none;
    }
    utf8Check reason;
    if (!reason.Add(payload.substr(2)) || !reason.Finish()) {
        ec = error::bad_close_payload;
        return websocket::close_code::none;
    }
    return static_cast<websocket::close_code>(code);
}

controlFrame PongFrame(std::string_view payload) { return control(wsOpcode::Pong, bytesOf(payload)); }

controlFrame PingFrame() { return control(wsOpcode::Ping, {}); }

controlFrame CloseFrame(websocket::close_code code) {
    // A frame without a status has an empty payload, so the bytes sent are 88 00.
    if (code == websocket::close_code::none) return control(wsOpcode::Close, {});
    const auto c = static_cast<uint16_t>(code);
    const std::array<uint8_t, 2> status{static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    return control(wsOpcode::Close, status);
}

// The state is how many continuation bytes are still due, and the range the
// next one must fall in (narrower after E0, ED, F0 and F4, which rules out
// overlong forms, surrogates and code points past U+10FFFF).
namespace {
// Cannot clash with a packed state, whose top byte is zero.
constexpr uint32_t kFailed = 0xffffffff;
constexpr uint32_t pack(uint32_t due, uint32_t lo, uint32_t hi) { return due | (lo << 8) | (hi << 16); }
}  // namespace

// Pieces may split a character anywhere. Once a piece fails, further calls return false until
// Finish resets the state.
bool utf8Check::Add(std::string_view piece) {
    if (state_ == kFailed) return false;
    uint32_t due = state_ & 0x3, lo = (state_ >> 8) & 0xff, hi = (state_ >> 16) & 0xff;
    size_t i = 0;
    while (i < piece.size()) {
        if (due == 0) {
            // Runs of ASCII, eight bytes at a time.
            uint64_t eight;
            // Tried only between characters. If any of the eight bytes has its high bit set, the
            // bytes are taken singly until the next try.
            if (piece.size() - i >= 8 && (std::memcpy(&eight, piece.data() + i, 8), (eight & 0x8080808080808080ULL) == 0)) {
                i += 8;
                continue;
            }
            const auto c = static_cast<uint8_t>(piece[i++]);
            if (c < 0x80) continue;
            // ED must be tested before the E1 to EF range that contains it, or surrogates would
            // pass.
            if (c >= 0xC2 && c <= 0xDF) due = 1, lo = 0x80, hi = 0xBF;
            else if (c == 0xE0) due = 2, lo = 0xA0, hi = 0xBF;
            else if (c == 0xED) due = 2, lo = 0x80, hi = 0x9F;
            else if (c >= 0xE1 && c <= 0xEF) due = 2, lo = 0x80, hi = 0xBF;
            else if (c == 0xF0) due = 3, lo = 0x90, hi = 0xBF;
            else if (c >= 0xF1 && c <= 0xF3) due = 3, lo = 0x80, hi = 0xBF;
            else if (c == 0xF4) due = 3, lo = 0x80, hi = 0x8F;
            else {
                state_ = kFailed;
                return false;
            }
        } else {
            const auto c = static_cast<uint8_t>(piece[i++]);
            if (c < lo || c > hi) {
                state_ = kFailed;
                return false;
            }
            --due;
            // Only the first continuation byte can have a narrowed range; the rest take 80 to BF.
            lo = 0x80;
            hi = 0xBF;
        }
    }
    // After a piece ending in C3, one byte is due in 80 to BF, so a next piece starting with A9
    // completes the character.
    state_ = pack(due, lo, hi);
    return true;
}

// Text that stops in the middle of a character fails here, though every Add succeeded. The reset
// readies the checker for the next text.
bool utf8Check::Finish() {
    const bool ok = state_ != kFailed && (state_ & 0x3) == 0;
    state_ = 0;
    return ok;
}

}  // namespace brindle::integratedServer
