#pragma once

// Internal to the WebSocket connection: the frames of the server's side of
// the protocol (RFC 6455, without extensions), apart from any stream. A
// failure is one of Beast's WebSocket error codes, so that a connection's end
// is told apart the same way whichever side found it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

namespace brindle::integratedServer {

enum class wsOpcode : uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

inline bool IsControl(wsOpcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

// A client's frame header. Every client frame is masked; the header is 2
// bytes, then 0, 2 or 8 bytes of extended length, then the 4-byte mask key.
struct clientFrame {
    static constexpr size_t kMaxHeader = 14;

    wsOpcode opcode = wsOpcode::Continuation;
    bool fin = false;
    uint64_t length = 0;
    std::array<uint8_t, 4> mask{};

    // How many header bytes follow the first two.
    static size_t RestSize(uint8_t second);
    // Parses a whole header (2 + RestSize bytes). `inMessage`: a fragmented
    // message is unfinished, so that only a continuation or a control frame
    // may come. Fails with the protocol error the frame breaks.
    static clientFrame Parse(std::span<const uint8_t> header, bool inMessage, boost::system::error_code& ec);
};

// Unmasks the payload of a frame with `mask`.
void Unmask(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask);

// The status of a close frame's payload (none when it is empty); fails on a
// payload of one byte, a status that may not be sent, or a reason that is not UTF-8.
boost::beast::websocket::close_code ParseClose(std::string_view payload, boost::system::error_code& ec);

// A frame header as it goes on the wire, the one encoder of the server, its
// tests and load tools: the first byte (FIN, RSV, opcode) as given, the payload
// length in its shortest form and, when `mask` is given (a client's frame), the
// mask bit and the key.
struct FrameHeader {
    std::array<uint8_t, 14> bytes{};
    uint8_t size = 0;
    std::span<const uint8_t> Bytes() const { return {bytes.data(), size}; }
};
FrameHeader EncodeFrameHeader(uint8_t first, uint64_t length, const std::array<uint8_t, 4>* mask = nullptr);

// A server's control frame: never masked, its payload at most 125 bytes.
struct controlFrame {
    std::array<uint8_t, 2 + 125> bytes{};
    uint8_t size = 0;
    std::span<const uint8_t> Bytes() const { return {bytes.data(), size}; }
};
controlFrame PongFrame(std::string_view payload);
controlFrame PingFrame();
// The close frame carries only the status, or nothing when it is none.
controlFrame CloseFrame(boost::beast::websocket::close_code code);

// The answer to an upgrade request: 101 with the key's accept value, or,
// when the request is not a WebSocket handshake this server takes, 400 (426
// for another protocol version) with the reason as its body and `ec` set to
// it. The checks and answers are those of Beast's accept, without the Server
// header that it would add: the answer names no software and no version.
boost::beast::http::response<boost::beast::http::string_body> UpgradeAnswer(
    const boost::beast::http::request<boost::beast::http::string_body>& request, boost::system::error_code& ec);

// A connection's budget of incoming messages: `perSecond` on average, and at
// most a second's worth at once (a bucket of that many, refilled as time
// passes). 0: no budget.
class messageBudget {
public:
    using clock = std::chrono::steady_clock;
    void Set(uint32_t perSecond) noexcept {
        perSecond_ = perSecond;
        tokens_ = perSecond;
    }
    // Counts a message that begins at `now`; false when it is over the budget.
    bool Take(clock::time_point now) noexcept;

private:
    uint32_t perSecond_ = 0;
    double tokens_ = 0;
    clock::time_point last_{};
};

// The reading side's failure when a peer goes over its message budget (the
// only failure of this server's own, not one of Beast's codes).
boost::system::error_code MessageRateExceeded();

// Checks UTF-8 as it arrives in pieces (a character may span two of them).
class utf8Check {
public:
    // False once the bytes seen so far cannot be UTF-8.
    bool Add(std::string_view piece);
    // True when no character is left unfinished; resets for the next message.
    bool Finish();

private:
    uint32_t state_ = 0;
};

}  // namespace brindle::integratedServer
