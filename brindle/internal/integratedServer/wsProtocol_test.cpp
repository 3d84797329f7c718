// The WebSocket protocol as a client sees it on the wire. A raw TCP peer writes the
// upgrade request and then frames byte by byte (masked as a client must, or
// deliberately wrong), and reads the server's frames raw. What the server answers
// here, down to the bytes of its pong and close frames and the moment it ends the
// TCP connection, is what every reader behind the hub has to keep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The bound of every wait for the server.
constexpr Millis kWait = 3s;

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kCont = 0x0;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// How a client frame is written; the defaults are the correct form.
struct Form {
    bool masked = true;
    int lengthBytes = 0;                  // 0: the shortest form; 2 or 8: that extended form
    std::optional<uint64_t> statedLength;  // the length field, when it is not the payload's
};

// A client frame: the first byte as given, the payload masked with a key whose
// bytes all differ, so that a payload read unmasked or with a shifted key shows.
std::string ClientFrame(uint8_t first, std::string_view payload, Form form = {}) {
    static constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
    const uint64_t length = form.statedLength.value_or(payload.size());
    int lengthBytes = form.lengthBytes;
    if (lengthBytes == 0) lengthBytes = length <= 125 ? 0 : length <= 0xffff ? 2 : 8;
    const uint8_t maskBit = form.masked ? 0x80 : 0;
    std::string out(1, static_cast<char>(first));
    if (lengthBytes == 0) {
        out += static_cast<char>(maskBit | length);
    } else {
        out += static_cast<char>(maskBit | (lengthBytes == 2 ? 126 : 127));
        for (int i = lengthBytes - 1; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
    }
    if (!form.masked) return out + std::string(payload);
    out.append(reinterpret_cast<const char*>(kKey), 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ kKey[i % 4]);
    return out;
}

// A close frame's payload: the status, big-endian, then the reason.
std::string ClosePayload(uint16_t code, std::string_view reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + std::string(reason);
}

// What the server sends to close: an unmasked, final close frame with only the
// status, or with nothing at all.
std::string ServerClose(std::optional<uint16_t> code) {
    return code ? "\x88\x02"s + ClosePayload(*code) : "\x88\x00"s;
}

// A text message sent as fragments: a text frame, continuations, the last final.
std::string Fragments(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        out += ClientFrame((i == 0 ? kText : kCont) | (i + 1 == parts.size() ? kFin : 0), parts[i]);
    }
    return out;
}

// Printable ASCII that does not repeat with the mask's period.
std::string Pattern(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 93);
    return s;
}

// Bytes as hex, so that a failed comparison shows them.
std::string Hex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

struct ServerFrame {
    std::string raw;  // the whole frame as it came
    bool fin = false;
    uint8_t rsv = 0;  // the three reserved bits
    uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
};

// How the server's side of the TCP connection ended, as far as the client saw.
enum class End { Open, Eof, Reset, Error };

const char* EndName(End e) {
    switch (e) {
        case End::Open: return "open";
        case End::Eof: return "eof";
        case End::Reset: return "reset";
        case End::Error: return "error";
    }
    return "?";
}

// A client on a plain blocking socket whose every wait is bounded.
class RawClient {
public:
    // Connected and upgraded on /vode (101 with the key's accept value), or null.
    static std::unique_ptr<RawClient> Upgrade(uint16_t port) {
        auto c = std::unique_ptr<RawClient>(new RawClient(port));
        if (!c->connected_ ||
            !c->Send("GET /vode HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
            return nullptr;
        }
        const auto deadline = Clock::now() + kWait;
        size_t headEnd;
        while ((headEnd = c->in_.find("\r\n\r\n")) == std::string::npos) {
            if (!c->fill(c->in_.size() + 1, deadline)) return nullptr;
        }
        const std::string head = c->in_.substr(0, headEnd);
        c->head_ = head + "\r\n";
        c->in_.erase(0, headEnd + 4);
        if (head.rfind("HTTP/1.1 101", 0) != 0 || head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
            ADD_FAILURE() << "upgrade answered: " << head;
            return nullptr;
        }
        return c;
    }

    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False when the socket did not take all the bytes within the bound.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // The next frame from the server, or nothing when it did not come whole within
    // the bound (Ended() tells whether the connection ended first).
    std::optional<ServerFrame> ReadFrame(Millis bound = kWait) {
        const auto deadline = Clock::now() + bound;
        if (!fill(2, deadline)) return std::nullopt;
        ServerFrame f;
        const auto b0 = static_cast<uint8_t>(in_[0]);
        const auto b1 = static_cast<uint8_t>(in_[1]);
        f.fin = (b0 & 0x80) != 0;
        f.rsv = (b0 >> 4) & 0x7;
        f.opcode = b0 & 0xf;
        f.masked = (b1 & 0x80) != 0;
        uint64_t length = b1 & 0x7f;
        const size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
        const size_t head = 2 + lengthBytes + (f.masked ? 4 : 0);
        if (!fill(head, deadline)) return std::nullopt;
        if (lengthBytes != 0) {
            length = 0;
            for (size_t i = 0; i < lengthBytes; ++i) length = length << 8 | static_cast<uint8_t>(in_[2 + i]);
        }
        if (length > (16u << 20)) {
            ADD_FAILURE() << "a server frame of " << length << " bytes";
            return std::nullopt;
        }
        if (!fill(head + length, deadline)) return std::nullopt;
        f.raw = in_.substr(0, head + length);
        f.payload = in_.substr(head, length);
        if (f.masked) {
            for (size_t i = 0; i < length; ++i) f.payload[i] ^= in_[2 + lengthBytes + i % 4];
        }
        in_.erase(0, head + length);
        return f;
    }

    // The next data message: a text frame and its continuations, unmasked, with
    // no reserved bit. Anything else fails the test.
    std::optional<std::string> ReadMessage(Millis bound = kWait) {
        std::string text;
        for (bool first = true;; first = false) {
            auto f = ReadFrame(bound);
            if (!f) {
                ADD_FAILURE() << "no message; the connection is " << EndName(end_);
                return std::nullopt;
            }
            if (f->opcode != (first ? kText : kCont) || f->masked || f->rsv != 0) {
                ADD_FAILURE() << "unexpected frame " << Hex(f->raw.substr(0, 16));
                return std::nullopt;
            }
            text += f->payload;
            if (f->fin) return text;
        }
    }

    // Reads until the server ends the TCP connection or the bound passes (Open);
    // `before` gets the bytes that came first.
    End ReadToEnd(std::string& before, Millis bound = kWait) {
        const auto deadline = Clock::now() + bound;
        while (fill(in_.size() + 1, deadline)) {
        }
        before = std::exchange(in_, {});
        return end_;
    }

    End Ended() const { return end_; }

    // Sends `burst` again and again, reading nothing, until `total` bytes are
    // sent or the socket has taken nothing for `stall` (the server has stopped
    // reading); `each` runs after every send. Returns the bytes sent.
    size_t Flood(std::string_view burst, size_t total, Millis stall, const std::function<void()>& each) {
        size_t sent = 0;
        while (sent < total) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0 || (p.revents & POLLOUT) == 0) break;
            const std::string_view rest = burst.substr(sent % burst.size());  // the stream is `burst` repeated
            const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            if (n > 0) sent += static_cast<size_t>(n);
            each();
        }
        return sent;
    }

    // The status line and headers of the upgrade's answer, each line ending in CRLF.
    const std::string& UpgradeAnswer() const { return head_; }

    // Ends the client's side of the TCP connection, as a client does once the
    // server has ended its side.
    void Finish() { ::shutdown(fd_, SHUT_WR); }

private:
    explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) return;
        // A server that stops reading fails a send after the bound instead of blocking it.
        timeval sendBound{static_cast<time_t>(kWait.count() / 1000), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    // Reads until `n` bytes are buffered; false at the deadline or the connection's end.
    bool fill(size_t n, Clock::time_point deadline) {
        while (in_.size() < n) {
            if (end_ != End::Open) return false;
            const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left <= Millis::zero()) return false;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            char data[65536];
            const ssize_t got = ::recv(fd_, data, sizeof data, 0);
            if (got > 0) {
                in_.append(data, static_cast<size_t>(got));
            } else if (got == 0) {
                end_ = End::Eof;
            } else if (errno != EINTR) {
                end_ = errno == ECONNRESET ? End::Reset : End::Error;
            }
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string in_;  // received and not yet taken
    std::string head_;
    End end_ = End::Open;
};

// Hub handlers that echo every text message, answer "close" with "bye" and the
// module's close, and count disconnects.
struct Echo {
    std::atomic<int> disconnects{0};

    void Install(IntegratedServer& server) {
        server.hub.onConnect = [](SessionPtr) -> boost::asio::awaitable<void> { co_return; };
        server.hub.onDisconnect = [this](SessionPtr) -> boost::asio::awaitable<void> {
            disconnects++;
            co_return;
        };
        server.hub.onMessage = [](SessionPtr s, std::string m) -> boost::asio::awaitable<void> {
            if (m == "close") {
                s->Write("bye");
                s->Close();
            } else {
                s->Write(std::move(m));
            }
            co_return;
        };
    }
};

// True once `done` holds, false if it did not within the bound.
bool WaitFor(const std::function<bool()>& done, Millis bound = kWait) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class WsProtocolTest : public ::testing::Test {
protected:
    void Start(HubSettings hub = {}) {
        config::ResetForTest();
        auto [s, err] = testing::TestServer::Start(
            {.hub = hub, .prepare = [this](IntegratedServer& srv) { echo.Install(srv); }});
        ASSERT_FALSE(err) << err.Text();
        server = std::move(s);
    }

    // A new connection, once every earlier one (which the caller let go of) is
    // over, so that what a case counts is its own.
    std::unique_ptr<RawClient> Upgrade() {
        EXPECT_TRUE(WaitFor([&] { return echo.disconnects == upgrades; })) << "an earlier connection is still open";
        for (size_t i = 0; i < closesBefore.size(); ++i) closesBefore[i] = Closes(static_cast<CloseCause>(i));
        auto c = RawClient::Upgrade(server->Port());
        EXPECT_TRUE(c) << "no upgrade";
        ++upgrades;
        return c;
    }

    uint64_t Closes(CloseCause cause) { return server->Server().hub.Stats().closes[static_cast<size_t>(cause)]; }

    // The connection (the last one Upgrade made) ends as it must after the
    // server's close frame: exactly `closeFrame`, then the end of the server's
    // side of the TCP connection with nothing between. OnDisconnect runs once and
    // the hub counts the cause, at the latest once the client ends its side too
    // (the server may end it sooner, when bytes after the bad frame are left to read).
    void ExpectClosed(RawClient& c, const std::string& closeFrame, CloseCause cause) {
        auto f = c.ReadFrame();
        ASSERT_TRUE(f) << "no close frame; the connection is " << EndName(c.Ended());
        EXPECT_EQ(Hex(f->raw), Hex(closeFrame));
        std::string after;
        EXPECT_EQ(EndName(c.ReadToEnd(after)), EndName(End::Eof));
        EXPECT_EQ(Hex(after), "");
        c.Finish();
        EXPECT_TRUE(WaitFor([&] { return echo.disconnects == upgrades; })) << "no OnDisconnect";
        EXPECT_EQ(echo.disconnects, upgrades);
        EXPECT_EQ(Closes(cause), closesBefore[static_cast<size_t>(cause)] + 1) << "close cause " << CloseCauseName(cause);
    }

    // The module closes on "close": its text written before comes first, then a
    // close frame without a status.
    void ServerCloses(RawClient& c) {
        ASSERT_TRUE(c.Send(ClientFrame(kFin | kText, "close")));
        EXPECT_EQ(c.ReadMessage(), "bye");
        auto close = c.ReadFrame();
        ASSERT_TRUE(close) << "no close frame; the connection is " << EndName(c.Ended());
        EXPECT_EQ(Hex(close->raw), Hex(ServerClose(std::nullopt)));
    }

    Echo echo;
    int upgrades = 0;
    // The hub's counts of close causes when the last connection was made.
    std::array<uint64_t, kCloseCauses> closesBefore{};
    std::unique_ptr<testing::TestServer> server;
};

TEST_F(WsProtocolTest, TextMessagesAreDeliveredWholeInEveryLengthForm) {
    HubSettings hub;
    hub.maxMessageSize = 1 << 20;
    Start(hub);
    auto c = Upgrade();
    ASSERT_TRUE(c);
    // The 7-bit, 16-bit and 64-bit length forms at their edges.
    for (size_t n : {0, 1, 125, 126, 65535, 65536, 70001}) {
        const std::string text = Pattern(n);
        ASSERT_TRUE(c->Send(ClientFrame(kFin | kText, text)));
        EXPECT_EQ(c->ReadMessage(), text) << n << " bytes";
    }
}

TEST_F(WsProtocolTest, FragmentsMakeOneMessageAndPingsBetweenThemAreAnsweredAtOnce) {
    Start();
    auto c = Upgrade();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(ClientFrame(kText, "frag") + ClientFrame(kFin | kPing, "between") + ClientFrame(kCont, "") +
                        ClientFrame(kCont, "men") + ClientFrame(kFin | kCont, "ted")));
    auto pong = c->ReadFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(Hex(pong->raw), Hex("\x8a\x07"s "between"));
    EXPECT_EQ(c->ReadMessage(), "fragmented");
    // Delivered once: the next message is the next one that comes back.
    ASSERT_TRUE(c->Send(ClientFrame(kFin | kText, "next")));
    EXPECT_EQ(c->ReadMessage(), "next");
}

TEST_F(WsProtocolTest, BinaryMessagesAreNotDeliveredAndTheConnectionStays) {
    Start();
    auto c = Upgrade();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(ClientFrame(kFin | kBinary, "\x00\xff\xc3\x28 binary"s) + ClientFrame(kBinary, "in ") +
                        ClientFrame(kFin | kCont, "parts") + ClientFrame(kFin | kText, "after")));
    EXPECT_EQ(c->ReadMessage(), "after");
    EXPECT_EQ(echo.disconnects, 0);
}

TEST_F(WsProtocolTest, PingsAreAnsweredWithTheirPayloadAndPongsIgnored) {
    Start();
    auto c = Upgrade();
    ASSERT_TRUE(c);
    for (const std::string& payload : {""s, "p"s, "\x00\xff"s, Pattern(125)}) {
        ASSERT_TRUE(c->Send(ClientFrame(kFin | kPing, payload)));
        auto pong = c->ReadFrame();
        ASSERT_TRUE(pong) << Hex(payload);
        EXPECT_EQ(Hex(pong->raw), Hex("\x8a"s + static_cast<char>(payload.size()) + payload));
    }
    ASSERT_TRUE(c->Send(ClientFrame(kFin | kPong, "unasked") + ClientFrame(kFin | kPong, "") +
                        ClientFrame(kFin | kText, "still open")));
    EXPECT_EQ(c->ReadMessage(), "still open");
    EXPECT_EQ(echo.disconnects, 0);
}

TEST_F(WsProtocolTest, ClientCloseIsAnsweredWithItsStatusAloneThenTheEnd) {
    Start();
    struct Case {
        const char* name;
        std::string sent;
        std::string reply;
    };
    const Case cases[] = {
        {"1000 with a reason", ClientFrame(kFin | kClose, ClosePayload(1000, "done")), ServerClose(1000)},
        {"no payload", ClientFrame(kFin | kClose, ""), ServerClose(1000)},
        {"1001", ClientFrame(kFin | kClose, ClosePayload(1001)), ServerClose(1001)},
        {"1011 with a reason", ClientFrame(kFin | kClose, ClosePayload(1011, "oops")), ServerClose(1011)},
        {"1012", ClientFrame(kFin | kClose, ClosePayload(1012)), ServerClose(1012)},
        {"1013", ClientFrame(kFin | kClose, ClosePayload(1013)), ServerClose(1013)},
        {"1014 with a reason", ClientFrame(kFin | kClose, ClosePayload(1014, "gateway")), ServerClose(1014)},
        {"3000", ClientFrame(kFin | kClose, ClosePayload(3000)), ServerClose(3000)},
        {"4000 with a reason", ClientFrame(kFin | kClose, ClosePayload(4000, "app")), ServerClose(4000)},
        {"4999", ClientFrame(kFin | kClose, ClosePayload(4999)), ServerClose(4999)},
        {"5000", ClientFrame(kFin | kClose, ClosePayload(5000)), ServerClose(5000)},
        {"65535", ClientFrame(kFin | kClose, ClosePayload(65535)), ServerClose(65535)},
        {"125-byte payload", ClientFrame(kFin | kClose, ClosePayload(1000, Pattern(123))), ServerClose(1000)},
        {"text after the close is not read",
         ClientFrame(kFin | kClose, ClosePayload(1000)) + ClientFrame(kFin | kText, "late"), ServerClose(1000)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Upgrade();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Send(tc.sent));
        ASSERT_NO_FATAL_FAILURE(ExpectClosed(*c, tc.reply, CloseCause::PeerClose));
    }
}

TEST_F(WsProtocolTest, ProtocolErrorsFailTheConnection) {
    Start();
    struct Case {
        const char* name;
        std::string sent;
        uint16_t code;
        CloseCause cause;
    };
    constexpr auto kProtocol = CloseCause::ProtocolError;
    const Case cases[] = {
        {"unmasked text", ClientFrame(kFin | kText, "hi", {.masked = false}), 1002, kProtocol},
        {"unmasked ping", ClientFrame(kFin | kPing, "", {.masked = false}), 1002, kProtocol},
        {"RSV1 on text", ClientFrame(kFin | 0x40 | kText, "hi"), 1002, kProtocol},
        {"RSV2 on a ping", ClientFrame(kFin | 0x20 | kPing, ""), 1002, kProtocol},
        {"RSV3 on a continuation", ClientFrame(kText, "a") + ClientFrame(kFin | 0x10 | kCont, "b"), 1002, kProtocol},
        {"reserved opcode 3", ClientFrame(kFin | 0x3, "x"), 1002, kProtocol},
        {"reserved opcode 0xB", ClientFrame(kFin | 0xB, ""), 1002, kProtocol},
        {"ping without FIN", ClientFrame(kPing, "p"), 1002, kProtocol},
        {"ping of 126 bytes", ClientFrame(kFin | kPing, Pattern(126)), 1002, kProtocol},
        {"close of 126 bytes", ClientFrame(kFin | kClose, ClosePayload(1000, Pattern(124))), 1002, kProtocol},
        {"continuation with no message begun", ClientFrame(kFin | kCont, "x"), 1002, kProtocol},
        // A binary message, which has no echo that could come before the close frame or not.
        {"continuation after a whole message",
         ClientFrame(kFin | kBinary, "whole") + ClientFrame(kFin | kCont, "x"), 1002, kProtocol},
        {"text while a message is unfinished", ClientFrame(kText, "a") + ClientFrame(kFin | kText, "b"), 1002,
         kProtocol},
        {"binary while a message is unfinished", ClientFrame(kText, "a") + ClientFrame(kFin | kBinary, "b"), 1002,
         kProtocol},
        {"16-bit length of 100", ClientFrame(kFin | kText, Pattern(100), {.lengthBytes = 2}), 1002, kProtocol},
        {"64-bit length of 200", ClientFrame(kFin | kText, Pattern(200), {.lengthBytes = 8}), 1002, kProtocol},
        // No check of the top bit of its own: the length is over any message limit.
        {"64-bit length with the top bit set",
         ClientFrame(kFin | kText, "", {.lengthBytes = 8, .statedLength = uint64_t{1} << 63}), 1009,
         CloseCause::MessageTooBig},
        {"close of 1 byte", ClientFrame(kFin | kClose, "\x03"), 1002, kProtocol},
        {"close 999", ClientFrame(kFin | kClose, ClosePayload(999)), 1002, kProtocol},
        {"close 1004", ClientFrame(kFin | kClose, ClosePayload(1004)), 1002, kProtocol},
        {"close 1005", ClientFrame(kFin | kClose, ClosePayload(1005)), 1002, kProtocol},
        {"close 1006", ClientFrame(kFin | kClose, ClosePayload(1006)), 1002, kProtocol},
        {"close 1015", ClientFrame(kFin | kClose, ClosePayload(1015)), 1002, kProtocol},
        {"close 1016", ClientFrame(kFin | kClose, ClosePayload(1016)), 1002, kProtocol},
        {"close 2999", ClientFrame(kFin | kClose, ClosePayload(2999)), 1002, kProtocol},
        {"close reason not UTF-8", ClientFrame(kFin | kClose, ClosePayload(1000, "\xc3\x28")), 1002, kProtocol},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Upgrade();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Send(tc.sent));
        ASSERT_NO_FATAL_FAILURE(ExpectClosed(*c, ServerClose(tc.code), tc.cause));
    }
}

TEST_F(WsProtocolTest, FailedConnectionEndsEvenWhenTheClientNeverEndsItsSide) {
    Start(testing::ShortHubSettings());
    auto c = Upgrade();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(ClientFrame(kFin | 0x3, "")));
    auto close = c->ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(Hex(close->raw), Hex(ServerClose(1002)));
    std::string after;
    EXPECT_EQ(EndName(c->ReadToEnd(after)), EndName(End::Eof));
    // The client keeps its side open; the server lets go of the connection anyway.
    EXPECT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
}

TEST_F(WsProtocolTest, TextMustBeUTF8EvenAcrossFragments) {
    Start();
    struct Case {
        const char* name;
        std::vector<std::string> fragments;
        bool valid;
    };
    const Case cases[] = {
        {"C3 28", {"\xc3\x28"}, false},
        {"overlong slash", {"\xc0\xaf"}, false},
        {"surrogate", {"\xed\xa0\x80"}, false},
        {"above U+10FFFF", {"\xf4\x90\x80\x80"}, false},
        {"cut short at the end", {"a\xc3"}, false},
        {"bad in a later fragment", {"fine ", "\xff"}, false},
        {"cut short across fragments", {"a\xe2\x82", "x"}, false},
        {"two bytes split in two", {"caf\xc3", "\xa9"}, true},
        {"four bytes split in three", {"\xf0\x9f", "\x98", "\x80!"}, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Upgrade();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Send(Fragments(tc.fragments)));
        if (tc.valid) {
            std::string whole;
            for (const auto& f : tc.fragments) whole += f;
            EXPECT_EQ(Hex(c->ReadMessage().value_or("")), Hex(whole));
        } else {
            ASSERT_NO_FATAL_FAILURE(ExpectClosed(*c, ServerClose(1007), CloseCause::ProtocolError));
        }
    }
}

TEST_F(WsProtocolTest, MessageSizeLimitCountsTheWholeMessage) {
    HubSettings hub;
    hub.maxMessageSize = 100;
    Start(hub);
    struct Case {
        std::vector<size_t> fragments;
        bool passes;
    };
    const Case cases[] = {
        {{100}, true},
        {{34, 33, 33}, true},
        {{100, 0}, true},
        {{101}, false},
        {{34, 33, 34}, false},
        {{100, 1}, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(tc.fragments));
        auto c = Upgrade();
        ASSERT_TRUE(c);
        std::vector<std::string> parts;
        std::string whole;
        for (size_t n : tc.fragments) {
            parts.push_back(Pattern(whole.size() + n).substr(whole.size()));
            whole += parts.back();
        }
        ASSERT_TRUE(c->Send(Fragments(parts)));
        if (tc.passes) {
            EXPECT_EQ(c->ReadMessage(), whole);
        } else {
            ASSERT_NO_FATAL_FAILURE(ExpectClosed(*c, ServerClose(1009), CloseCause::MessageTooBig));
        }
    }
}

// A text frame's bytes are checked as they come: text that cannot be UTF-8 ends
// the connection at once, whether or not the rest of its frame ever comes.
TEST_F(WsProtocolTest, InvalidUTF8EndsALongTextFrameBeforeItsRestComes) {
    Start();
    struct Case {
        const char* name;
        std::string sent;  // a frame's header and its first bytes only
    };
    const Case cases[] = {
        {"FF first in a 40000-byte frame", ClientFrame(kFin | kText, "\xff" + Pattern(99), {.statedLength = 40000})},
        {"an overlong form after 1000 good bytes",
         ClientFrame(kFin | kText, Pattern(1000) + "\xc0\xaf", {.statedLength = 50000})},
        {"a surrogate first in a continuation",
         ClientFrame(kText, "fine") + ClientFrame(kFin | kCont, "\xed\xa0\x80", {.statedLength = 30000})},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Upgrade();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Send(tc.sent));
        ASSERT_NO_FATAL_FAILURE(ExpectClosed(*c, ServerClose(1007), CloseCause::ProtocolError));
    }
}

// The upgrade's answer names no server software, neither the library nor its version.
TEST_F(WsProtocolTest, UpgradeAnswerHasNoServerHeader) {
    Start();
    auto c = Upgrade();
    ASSERT_TRUE(c);
    std::string head = c->UpgradeAnswer();
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(head.rfind("http/1.1 101 switching protocols\r\n", 0), 0u) << c->UpgradeAnswer();
    EXPECT_EQ(head.find("\r\nserver:"), std::string::npos) << c->UpgradeAnswer();
    EXPECT_NE(head.find("\r\nsec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=\r\n"), std::string::npos)
        << c->UpgradeAnswer();
    // Still a working connection.
    ASSERT_TRUE(c->Send(ClientFrame(kFin | kText, "hello")));
    EXPECT_EQ(c->ReadMessage(), "hello");
}

// A client that floods pings and never reads: the server answers with one pong
// at a time and keeps at most one more waiting (the latest ping's), stops
// reading while it waits, and ends the connection when the pong's write passes
// the write deadline (the pong deadline is out of reach).
TEST_F(WsProtocolTest, PingFloodHoldsTwoPongsAtMostAndEndsOnTheWriteDeadline) {
    HubSettings hub;
    hub.writeWait = 1s;
    Start(hub);
    auto c = Upgrade();
    ASSERT_TRUE(c);
    std::string burst;
    while (burst.size() < 64 * 1024) burst += ClientFrame(kFin | kPing, Pattern(125));
    size_t largest = 0;
    const size_t sent = c->Flood(burst, 64u << 20, 1s, [&] {
        largest = std::max(largest, server->Server().hub.Stats().largestOutgoing);
    });
    EXPECT_LT(sent, 64u << 20) << "the server never stopped reading";
    // A pong frame is 2 + 125 bytes: one being written, one waiting.
    EXPECT_LE(largest, 2u * 127) << "after " << sent << " bytes of pings";
    EXPECT_TRUE(WaitFor([&] { return Closes(CloseCause::WriteDeadline) == 1; }, 5s));
    EXPECT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
}

// A client that sends messages and never reads their echoes: the server stops
// reading once the bytes waiting for the client pass their bound, so nothing is
// dropped and the connection holds no more than the bound and the messages in
// hand; the write deadline ends it.
TEST_F(WsProtocolTest, ReadingPausesWhileTheOutgoingBytesAreOverTheirBound) {
    HubSettings hub;
    hub.writeWait = 1s;
    hub.maxMessageSize = 64 * 1024;
    hub.outgoingBytesMax = 256 * 1024;
    Start(hub);
    auto c = Upgrade();
    ASSERT_TRUE(c);
    const size_t message = 8 * 1024;
    const std::string burst = ClientFrame(kFin | kText, Pattern(message));
    size_t largest = 0;
    const size_t sent = c->Flood(burst, 64u << 20, 1s, [&] {
        largest = std::max(largest, server->Server().hub.Stats().largestOutgoing);
    });
    EXPECT_LT(sent, 64u << 20) << "the server never stopped reading";
    // The bound, then the message whose header was read before it was passed
    // and the one being handled.
    EXPECT_LE(largest, hub.outgoingBytesMax + 2 * message);
    EXPECT_EQ(server->Server().hub.Drops(), 0u);
    EXPECT_TRUE(WaitFor([&] { return Closes(CloseCause::WriteDeadline) == 1; }, 5s));
    EXPECT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
    EXPECT_EQ(server->Server().hub.Stats().outgoingBytes, 0u);
}

// A client over its message budget: what the budget allows is handled, then
// the connection closes with 1008 and the hub counts the cause.
TEST_F(WsProtocolTest, ClientOverItsMessageBudgetIsClosedWith1008) {
    HubSettings hub;
    hub.messagesPerSecond = 50;
    Start(hub);
    auto c = Upgrade();
    ASSERT_TRUE(c);
    std::string burst;
    for (int i = 0; i < 500; ++i) burst += ClientFrame(kFin | kText, "m" + std::to_string(i));
    ASSERT_TRUE(c->Send(burst));
    int echoes = 0;
    std::optional<ServerFrame> f;
    while ((f = c->ReadFrame()) && f->opcode == kText) {
        EXPECT_EQ(f->payload, "m" + std::to_string(echoes));
        ++echoes;
    }
    ASSERT_TRUE(f) << "no close frame; the connection is " << EndName(c->Ended());
    EXPECT_EQ(Hex(f->raw), Hex(ServerClose(1008)));
    // A second's worth at once, and what the time spent adds (a few at most).
    EXPECT_GE(echoes, 50);
    EXPECT_LT(echoes, 60);
    std::string after;
    EXPECT_EQ(EndName(c->ReadToEnd(after)), EndName(End::Eof));
    c->Finish();
    EXPECT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
    EXPECT_EQ(Closes(CloseCause::MessageRate), 1u);
}

TEST_F(WsProtocolTest, ServerCloseSendsQueuedTextThenAnEmptyCloseAndEndsOnTheAnswer) {
    HubSettings hub;
    hub.closeWait = 60s;  // the end comes from the answer, long before this
    Start(hub);
    auto c = Upgrade();
    ASSERT_TRUE(c);
    ASSERT_NO_FATAL_FAILURE(ServerCloses(*c));
    // Data while the server waits for the answer is not delivered.
    ASSERT_TRUE(c->Send(ClientFrame(kFin | kText, "late") + ClientFrame(kFin | kClose, ClosePayload(1000))));
    std::string after;
    EXPECT_EQ(EndName(c->ReadToEnd(after)), EndName(End::Eof));
    EXPECT_EQ(Hex(after), "");
    c->Finish();
    EXPECT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
    EXPECT_EQ(Closes(CloseCause::Other), 1u);
}

TEST_F(WsProtocolTest, ServerCloseUnansweredEndsAfterTheCloseWait) {
    HubSettings hub;
    hub.closeWait = 300ms;
    Start(hub);
    auto c = Upgrade();
    ASSERT_TRUE(c);
    ASSERT_NO_FATAL_FAILURE(ServerCloses(*c));
    std::string after;
    EXPECT_EQ(EndName(c->ReadToEnd(after)), EndName(End::Eof));
    EXPECT_EQ(Hex(after), "");
    EXPECT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
}

TEST_F(WsProtocolTest, ServerPingsEmptyAndAnsweredPingsKeepTheConnection) {
    const HubSettings hub = testing::ShortHubSettings();
    Start(hub);
    auto c = Upgrade();
    ASSERT_TRUE(c);
    // Several pong deadlines pass while every ping is answered.
    int pings = 0;
    const auto until = Clock::now() + 3 * hub.pongWait;
    while (Clock::now() < until) {
        auto f = c->ReadFrame(Millis(50));
        if (!f) {
            ASSERT_EQ(c->Ended(), End::Open);
            continue;
        }
        ASSERT_EQ(Hex(f->raw), Hex("\x89\x00"s));
        ++pings;
        ASSERT_TRUE(c->Send(ClientFrame(kFin | kPong, "")));
    }
    EXPECT_GE(pings, 2);
    ASSERT_TRUE(c->Send(ClientFrame(kFin | kText, "alive")));
    for (;;) {
        auto f = c->ReadFrame();
        ASSERT_TRUE(f) << "the connection is " << EndName(c->Ended());
        if (f->opcode == kPing) continue;
        EXPECT_EQ(Hex(f->raw), Hex("\x81\x05"s "alive"));
        break;
    }
    EXPECT_EQ(echo.disconnects, 0);
}

TEST_F(WsProtocolTest, UnansweredServerPingsEndTheConnectionWithoutACloseFrame) {
    Start(testing::ShortHubSettings());
    auto c = Upgrade();
    ASSERT_TRUE(c);
    std::string before;
    EXPECT_EQ(EndName(c->ReadToEnd(before)), EndName(End::Eof));
    // Only empty pings came, and no close frame.
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.size() % 2, 0u) << Hex(before);
    for (size_t i = 0; i < before.size(); i += 2) EXPECT_EQ(Hex(before.substr(i, 2)), "8900");
    EXPECT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
    EXPECT_EQ(Closes(CloseCause::PongDeadline), 1u);
}

}  // namespace
}  // namespace brindle::integratedServer
