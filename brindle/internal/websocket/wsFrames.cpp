/*
 * Turns bytes into checked WebSocket frame headers and close statuses, and builds the server's own
 * control frames and its answer to the upgrade request. For an incoming frame a caller reads two
 * bytes, asks RestSize how many more belong to the header, gives them all to Parse, and unmasks
 * the payload with the key found there before ParseClose or utf8Check sees it. Outgoing headers
 * come from EncodeFrameHeader. Only messageBudget and utf8Check carry state from one call to the
 * next.
 */
#include "brindle/internal/websocket/wsFrames.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include <boost/beast/http/rfc7230.hpp>

namespace brindle::integratedServer {
namespace {

namespace websocket = boost::beast::websocket;
using websocket::error;

// kFin and kMasked have the same value but belong to different bytes: FIN is the top bit of the
// first header byte, the mask flag that of the second.
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMasked = 0x80;

// The enum has a fixed underlying type, so casting a value it does not name is well defined; such
// a value (3 to 7, 0xB to 0xF) matches no case and leaves the switch.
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

// The statuses a close frame may carry: the registered ones (1000 to 1014)
// but the reserved 1004 and those for a missing status and an abnormal end
// (1005, 1006), and those of the ranges for libraries, frameworks and
// applications. 1015 (a failed TLS handshake) is never sent either.
bool isSendableStatus(uint16_t code) {
    if (code < 1000) return false;
    // 1016 to 2999 pass this line and are refused by the next.
    if (code <= 1015) return code != 1004 && code != 1005 && code != 1006 && code != 1015;
    return code >= 3000;
}

controlFrame control(wsOpcode op, std::span<const uint8_t> payload) {
    controlFrame f;
    // A longer payload is cut, not refused. The limit keeps the header at two bytes, so that
    // header and payload fit the 127 bytes of the frame.
    const size_t n = std::min<size_t>(payload.size(), 125);
    const FrameHeader h = EncodeFrameHeader(kFin | static_cast<uint8_t>(op), n);
    std::copy_n(h.bytes.begin(), h.size, f.bytes.begin());
    std::copy_n(payload.begin(), n, f.bytes.begin() + h.size);
    f.size = static_cast<uint8_t>(h.size + n);
    return f;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sec-WebSocket-Accept: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string acceptValue(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string joined(key);
    joined += kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // 20 digest bytes make seven groups of four characters, 28 in all, and one byte more for the
    // NUL that EVP_EncodeBlock writes; its result n leaves the NUL out.
    char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
    return std::string(out, static_cast<size_t>(n));
}

// Why a request is not a handshake this server takes; none when it is.
boost::system::error_code handshakeFault(const boost::beast::http::request<boost::beast::http::string_body>& req) {
    namespace http = boost::beast::http;
    // The longest key Beast's accept takes: 16 bytes in Base64.
    constexpr size_t kMaxKey = 24;
    // The first check that fails decides the error. The version comes last, so a 426 goes only to
    // a request that passed all the others.
    if (req.version() != 11) return error::bad_http_version;
    if (req.method() != http::verb::get) return error::bad_method;
    if (req.find(http::field::host) == req.end()) return error::no_host;
    const auto connection = req.find(http::field::connection);
    if (connection == req.end()) return error::no_connection;
    // The header is a list compared without regard to case, so "keep-alive, Upgrade" passes.
    if (!http::token_list{connection->value()}.exists("upgrade")) return error::no_connection_upgrade;
    const auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end()) return error::no_upgrade;
    if (!http::token_list{upgrade->value()}.exists("websocket")) return error::no_upgrade_websocket;
    const auto key = req.find(http::field::sec_websocket_key);
    if (key == req.end()) return error::no_sec_key;
    if (key->value().size() > kMaxKey) return error::bad_sec_key;
    const auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end()) return error::no_sec_version;
    if (version->value() != "13") return error::bad_sec_version;
    return {};
}

}  // namespace

// Lets the caller read exactly the header and no payload. For 0xFE the length code 126 adds 2
// bytes and the mask bit 4, so 6 follow; 0xFF gives 8 + 4 = 12, which makes the longest header of
// 14.
size_t clientFrame::RestSize(uint8_t second) {
    const uint8_t len = second & 0x7f;
    return (len == 126 ? 2 : len == 127 ? 8 : 0) + ((second & kMasked) != 0 ? 4 : 0);
}

// The header must hold at least 2 + RestSize(h[1]) bytes, as no size is checked here. What the
// first two bytes can tell is judged before the rest is read. When ec is set, the returned frame
// may be half filled, its length still the 7-bit code.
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
        if (!f.fin) ec = error::bad_control_fragment;
        else if (f.length > 125) ec = error::bad_control_size;
    } else if (f.opcode == wsOpcode::Continuation) {
        if (!inMessage) ec = error::bad_continuation;
    } else if (inMessage) {
        ec = error::bad_data_frame;
    }
    if (ec) return f;
    // Must come before the key is copied below: an unmasked header has no key bytes to read.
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
        // Big-endian: 0x00 0x7E gives 126, the smallest length allowed in this form. 100 written
        // this way is refused, since it fits in the second byte.
        f.length = (uint64_t{h[2]} << 8) | h[3];
        at = 4;
        if (f.length < 126) ec = error::bad_size;
    } else if (f.length == 127) {
        f.length = 0;
        for (size_t i = 0; i < 8; ++i) f.length = (f.length << 8) | h[2 + i];
        at = 10;
        // A length with the top bit set is left to the message limit.
        if (f.length < 65536) ec = error::bad_size;
    }
    // The key follows the length, at 2, 4 or 10. A bad size also gets here, so ec must be looked
    // at before the frame is used.
    std::copy_n(h.begin() + at, 4, f.mask.begin());
    return f;
}

void Unmask(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask) {
    // Each call starts at the key's first byte, so a payload unmasked in pieces must be cut at
    // multiples of four. Running it twice gives the old bytes back.
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= mask[i & 3];
}

websocket::close_code ParseClose(std::string_view payload, boost::system::error_code& ec) {
    ec = {};
    if (payload.empty()) return websocket::close_code::none;
    if (payload.size() == 1) {
        ec = error::bad_close_size;
        return websocket::close_code::none;
    }
    // char may be signed, so each byte goes through uint8_t first; otherwise 0xE8 would be
    // sign-extended and spoil the high byte. 0x03 0xE8 gives 1000.
    const uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
    if (!isSendableStatus(code)) {
        ec = error::bad_close_code;
        return websocket::close_code::none;
    }
    utf8Check reason;
    // Finish is needed besides Add, to refuse a reason that ends within a character. An empty
    // reason passes both.
    if (!reason.Add(payload.substr(2)) || !reason.Finish()) {
        ec = error::bad_close_payload;
        return websocket::close_code::none;
    }
    return static_cast<websocket::close_code>(code);
}

FrameHeader EncodeFrameHeader(uint8_t first, uint64_t length, const std::array<uint8_t, 4>* mask) {
    FrameHeader h;
    h.bytes[0] = first;
    const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
    if (length <= 125) {
        h.bytes[1] = maskBit | static_cast<uint8_t>(length);
        h.size = 2;
    } else if (length <= 0xffff) {
        h.bytes[1] = maskBit | 126;
        h.bytes[2] = static_cast<uint8_t>(length >> 8);
        h.bytes[3] = static_cast<uint8_t>(length);
        h.size = 4;
    } else {
        h.bytes[1] = maskBit | 127;
        // Most significant byte first: 65536 puts its 1 in the sixth length byte, where the shift
        // is 16.
        for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
        h.size = 10;
    }
    if (mask != nullptr) {
        // The key goes right after the length, so h.size must be set by then; with the longest
        // form it fills the array's 14 bytes.
        std::copy(mask->begin(), mask->end(), h.bytes.begin() + h.size);
        h.size += 4;
    }
    return h;
}

controlFrame PongFrame(std::string_view payload) { return control(wsOpcode::Pong, bytesOf(payload)); }

controlFrame PingFrame() { return control(wsOpcode::Ping, {}); }

controlFrame CloseFrame(websocket::close_code code) {
    if (code == websocket::close_code::none) return control(wsOpcode::Close, {});
    const auto c = static_cast<uint16_t>(code);
    const std::array<uint8_t, 2> status{static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    return control(wsOpcode::Close, status);
}

boost::beast::http::response<boost::beast::http::string_body> UpgradeAnswer(
    const boost::beast::http::request<boost::beast::http::string_body>& request, boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    http::response<http::string_body> res;
    res.version(request.version());
    ec = handshakeFault(request);
    if (ec) {
        res.result(ec == error::bad_sec_version ? http::status::upgrade_required : http::status::bad_request);
        if (ec == error::bad_sec_version) res.set(http::field::sec_websocket_version, "13");
        res.body() = ec.message();
        // Sets Content-Length from the body, so it must follow the body; the 101 below has none.
        res.prepare_payload();
        return res;
    }
    res.result(http::status::switching_protocols);
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "upgrade");
    res.set(http::field::sec_websocket_accept, acceptValue(request[http::field::sec_websocket_key]));
    return res;
}

bool messageBudget::Take(clock::time_point now) noexcept {
    if (perSecond_ == 0) return true;
    // last_ starts at the clock's epoch, so the first refill may be huge; the cap in the next line
    // keeps it to one second's worth. A time before last_ adds nothing.
    const double refill = std::chrono::duration<double>(now - last_).count() * perSecond_;
    tokens_ = std::min<double>(perSecond_, tokens_ + std::max(refill, 0.0));
    // Moves on even when the message is refused: the part of a token earned so far stays in
    // tokens_ and must not be earned twice.
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

namespace {
class limitCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "brindle.websocket"; }
    std::string message(int) const override { return "the peer sent more messages than its budget allows"; }
};
}  // namespace

boost::system::error_code MessageRateExceeded() {
    // One shared instance, because categories are compared by address; the codes of two calls are
    // thus equal. The value 1 makes the code count as an error, which 0 would not.
    static const limitCategory category;
    return {1, category};
}

// The state is how many continuation bytes are still due, and the range the
// next one must fall in (narrower after E0, ED, F0 and F4, which rules out
// overlong forms, surrogates and code points past U+10FFFF).
namespace {
// Cannot be a packed state, which leaves the top eight bits clear. For E0, pack(2, 0xA0, 0xBF)
// gives 0xBFA002.
constexpr uint32_t kFailed = 0xffffffff;
constexpr uint32_t pack(uint32_t due, uint32_t lo, uint32_t hi) { return due | (lo << 8) | (hi << 16); }
}  // namespace

bool utf8Check::Add(std::string_view piece) {
    // A failure holds for all later pieces until Finish clears it.
    if (state_ == kFailed) return false;
    uint32_t due = state_ & 0x3, lo = (state_ >> 8) & 0xff, hi = (state_ >> 16) & 0xff;
    size_t i = 0;
    while (i < piece.size()) {
        if (due == 0) {
            // Runs of ASCII, eight bytes at a time.
            uint64_t eight;
            // Tried only between characters. The size is tested before the copy, and memcpy allows
            // any alignment; the mask picks the top bit of each byte, so zero means all eight are
            // ASCII.
            if (piece.size() - i >= 8 && (std::memcpy(&eight, piece.data() + i, 8), (eight & 0x8080808080808080ULL) == 0)) {
                i += 8;
                continue;
            }
            const auto c = static_cast<uint8_t>(piece[i++]);
            if (c < 0x80) continue;
            if (c >= 0xC2 && c <= 0xDF) due = 1, lo = 0x80, hi = 0xBF;
            else if (c == 0xE0) due = 2, lo = 0xA0, hi = 0xBF;
            else if (c == 0xED) due = 2, lo = 0x80, hi = 0x9F;
            else if (c >= 0xE1 && c <= 0xEF) due = 2, lo = 0x80, hi = 0xBF;
            else if (c == 0xF0) due = 3, lo = 0x90, hi = 0xBF;
            else if (c >= 0xF1 && c <= 0xF3) due = 3, lo = 0x80, hi = 0xBF;
            else if (c == 0xF4) due = 3, lo = 0x80, hi = 0x8F;
            else {
                // Left over are 80 to C1 (continuations and overlong leads) and F5 to FF.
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
            // Only the first byte after the lead has a narrowed range. E2 82 AC goes from two due
            // to one to none, while ED A0 fails at once because A0 is above 9F.
            lo = 0x80;
            hi = 0xBF;
        }
    }
    // Keeps an unfinished character for the next piece. When none is due, the range is not read
    // again.
    state_ = pack(due, lo, hi);
    return true;
}

bool utf8Check::Finish() {
    const bool ok = state_ != kFailed && (state_ & 0x3) == 0;
    // Reset after a failure as well, so the same object can check the next message.
    state_ = 0;
    return ok;
}

}  // namespace brindle::integratedServer
