// The server side's frames: client headers, close payloads, UTF-8, control frames.
#include "brindle/internal/websocket/wsFrames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brindle::integratedServer {
namespace {

namespace websocket = boost::beast::websocket;
using websocket::error;

// Takes ints so that hex values and characters can be listed without narrowing errors; the vector
// converts them one by one.
std::vector<uint8_t> bytes(std::initializer_list<int> list) { return {list.begin(), list.end()}; }

// Parses a header given as its bytes, checking that RestSize counts them.
clientFrame parse(const std::vector<uint8_t>& h, bool inMessage, boost::system::error_code& ec) {
    // Holds for whole headers only, as a test vector that carries payload or lacks its key would
    // fail here.
    EXPECT_EQ(2 + clientFrame::RestSize(h[1]), h.size());
    return clientFrame::Parse(h, inMessage, ec);
}

// Each length at the edges of its form, server (unmasked) and client (masked)
// headers, several opcodes; a masked header parses back to what it encodes.
TEST(FrameHeader, EncodesEachLengthInItsShortestForm) {
    const std::array<uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
    // `first` is the whole first byte, FIN and opcode together, and `want` the complete header,
    // with the key when masked.
    struct Case {
        uint8_t first;
        uint64_t length;
        bool masked;
        std::vector<uint8_t> want;
    };
    for (const Case& tc : std::vector<Case>{
             {0x81, 0, false, bytes({0x81, 0x00})},
             {0x81, 125, false, bytes({0x81, 0x7D})},
             {0x81, 126, false, bytes({0x81, 0x7E, 0x00, 0x7E})},
             {0x01, 65535, false, bytes({0x01, 0x7E, 0xFF, 0xFF})},
             {0x80, 65536, false, bytes({0x80, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
             {0x82, 0x0102030405060708, false, bytes({0x82, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8})},
             {0x89, 0, true, bytes({0x89, 0x80, 0x37, 0xFA, 0x21, 0x3D})},
             {0x8A, 125, true, bytes({0x8A, 0xFD, 0x37, 0xFA, 0x21, 0x3D})},
             {0x81, 126, true, bytes({0x81, 0xFE, 0x00, 0x7E, 0x37, 0xFA, 0x21, 0x3D})},
             {0x88, 65535, true, bytes({0x88, 0xFE, 0xFF, 0xFF, 0x37, 0xFA, 0x21, 0x3D})},
             {0x81, 65536, true, bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0x37, 0xFA, 0x21, 0x3D})},
         }) {
        const FrameHeader h = EncodeFrameHeader(tc.first, tc.length, tc.masked ? &key : nullptr);
        const auto got = h.Bytes();
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), tc.want) << tc.length << " masked " << tc.masked;
        // Only what Parse would take goes on: it refuses unmasked frames, and a continuation when
        // no message is open, which the false passed below says.
        if (!tc.masked || (tc.first & 0x0F) == 0) continue;
        boost::system::error_code ec;
        // Comes before the skip below, so that RestSize is checked for the overlong close frame
        // too.
        const clientFrame f = parse(tc.want, false, ec);
        // A pong of 125 bytes is just within the limit and goes on; the close of 65535 stops here.
        if (tc.first >= 0x88 && tc.length > 125) continue;  // a control frame that long is refused
        EXPECT_FALSE(ec) << ec.message();
        // The length read back must be the one encoded, not the marker in the second byte: for 126
        // the header holds 0xFE, then 0x00 0x7E.
        EXPECT_EQ(f.length, tc.length);
        EXPECT_EQ(f.mask, key);
        EXPECT_EQ(static_cast<uint8_t>(f.opcode), tc.first & 0x0F);
    }
}

TEST(ClientFrame, HeadersParseWithTheirLengthsAndMask) {
    struct Case {
        std::vector<uint8_t> header;
        wsOpcode opcode;
        bool fin;
        uint64_t length;
    };
    // The second byte is the mask bit plus a length or marker: 0x85 is 5, 0xFD is 125, 0xFE
    // announces two length bytes and 0xFF eight. 0x02 lacks the FIN bit, so that frame opens a
    // message and leaves it unfinished.
    const std::vector<Case> cases{
        {bytes({0x81, 0x85, 1, 2, 3, 4}), wsOpcode::Text, true, 5},
        {bytes({0x02, 0x80, 1, 2, 3, 4}), wsOpcode::Binary, false, 0},
        {bytes({0x81, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}), wsOpcode::Text, true, 126},
        {bytes({0x81, 0xFE, 0xFF, 0xFF, 1, 2, 3, 4}), wsOpcode::Text, true, 65535},
        {bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}), wsOpcode::Text, true, 65536},
        {bytes({0x89, 0xFD, 1, 2, 3, 4}), wsOpcode::Ping, true, 125},
        {bytes({0x88, 0x80, 1, 2, 3, 4}), wsOpcode::Close, true, 0},
    };
    // No message is open for these, so a continuation cannot be among them; it is tried below with
    // inMessage set.
    for (const auto& c : cases) {
        boost::system::error_code ec;
        const clientFrame f = parse(c.header, false, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(f.opcode, c.opcode);
        EXPECT_EQ(f.fin, c.fin);
        EXPECT_EQ(f.length, c.length);
        // The same key follows length fields of 0, 2 and 8 bytes, so reading it from a wrong
        // offset would show.
        EXPECT_EQ(f.mask, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    }
    boost::system::error_code ec;
    parse(bytes({0x80, 0x81, 1, 2, 3, 4}), true, ec);  // the continuation of a message begun
    EXPECT_FALSE(ec);
    parse(bytes({0x89, 0x80, 1, 2, 3, 4}), true, ec);  // a ping between fragments
    EXPECT_FALSE(ec);
}

TEST(ClientFrame, FramesThatBreakTheProtocolAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        bool inMessage;
        error expected;
    };
    // Each header breaks one rule only, so the expected error does not depend on the order of
    // Parse's checks. The two bad sizes are 100 in the 16-bit form and 65535, the largest value
    // that is still too small, in the 64-bit form.
    const std::vector<Case> cases{
        {"unmasked", bytes({0x81, 0x05}), false, error::bad_unmasked_frame},
        {"RSV1 without an extension", bytes({0xC1, 0x85, 1, 2, 3, 4}), false, error::bad_reserved_bits},
        {"RSV3", bytes({0x91, 0x85, 1, 2, 3, 4}), false, error::bad_reserved_bits},
        {"reserved data opcode", bytes({0x83, 0x80, 1, 2, 3, 4}), false, error::bad_opcode},
        {"reserved control opcode", bytes({0x8B, 0x80, 1, 2, 3, 4}), false, error::bad_opcode},
        {"fragmented ping", bytes({0x09, 0x80, 1, 2, 3, 4}), false, error::bad_control_fragment},
        {"ping over 125 bytes", bytes({0x89, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}), false, error::bad_control_size},
        {"continuation of nothing", bytes({0x80, 0x81, 1, 2, 3, 4}), false, error::bad_continuation},
        {"text inside a message", bytes({0x81, 0x81, 1, 2, 3, 4}), true, error::bad_data_frame},
        {"16-bit length under 126", bytes({0x81, 0xFE, 0x00, 0x64, 1, 2, 3, 4}), false, error::bad_size},
        {"64-bit length under 65536", bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}), false,
         error::bad_size},
    };
    for (const auto& c : cases) {
        boost::system::error_code ec;
        // The frame is dropped: after a failure only ec counts.
        clientFrame::Parse(c.header, c.inMessage, ec);
        EXPECT_EQ(ec, c.expected) << c.what << ": " << ec.message();
        // Beast groups such errors under one condition, so a caller can test for a protocol
        // violation without listing the codes.
        EXPECT_EQ(ec, websocket::condition::protocol_violation) << c.what;
    }
}

TEST(ClosePayload, StatusAndReasonAreChecked) {
    struct Case {
        std::string payload;
        boost::system::error_code expected;
        // Compared only when no error is expected; 0 stands for close_code::none.
        uint16_t code;
    };
    auto status = [](uint16_t code, std::string reason = {}) {
        // The braces make a string of these two characters; parentheses would mean a count and a
        // fill character. 1000 becomes 0x03 0xE8, high byte first as on the wire.
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
    };
    // The refused statuses include the edges of the ranges: 999 below the first, 1015 and 1016
    // past the registered ones, 2999 just under 3000. The last case has a good status, so only its
    // reason can fail: 0x28 is no continuation byte.
    const std::vector<Case> cases{
        {"", {}, 0},
        {status(1000), {}, 1000},
        {status(1001, "bye"), {}, 1001},
        {status(1011), {}, 1011},
        // Service restart, try again later, bad gateway: the registered statuses after 1011.
        {status(1012), {}, 1012},
        {status(1013, "later"), {}, 1013},
        {status(1014), {}, 1014},
        {status(3000), {}, 3000},
        {status(4999, "\xC3\xA9"), {}, 4999},
        {"x", error::bad_close_size, 0},
        {status(999), error::bad_close_code, 0},
        {status(1004), error::bad_close_code, 0},
        {status(1005), error::bad_close_code, 0},
        {status(1006), error::bad_close_code, 0},
        {status(1015), error::bad_close_code, 0},
        {status(1016), error::bad_close_code, 0},
        {status(2999), error::bad_close_code, 0},
        {status(1000, "\xC3\x28"), error::bad_close_payload, 0},
    };
    for (const auto& c : cases) {
        boost::system::error_code ec;
        const auto code = ParseClose(c.payload, ec);
        // An expected {} is a code without error, so this line also checks that the good payloads
        // leave ec clear.
        EXPECT_EQ(ec, c.expected) << "payload of " << c.payload.size() << " bytes: " << ec.message();
        if (!c.expected) {
            EXPECT_EQ(static_cast<uint16_t>(code), c.code);
        }
    }
}

TEST(ControlFrames, AreUnmaskedAndCarryTheirPayload) {
    // Copies only the bytes in use, since the frame's array is always 127 long.
    auto wire = [](const controlFrame& f) { return std::vector<uint8_t>(f.Bytes().begin(), f.Bytes().end()); };
    EXPECT_EQ(wire(PingFrame()), bytes({0x89, 0x00}));
    EXPECT_EQ(wire(PongFrame("ab")), bytes({0x8A, 0x02, 'a', 'b'}));
    EXPECT_EQ(wire(CloseFrame(websocket::close_code::none)), bytes({0x88, 0x00}));
    // going_away is 1001, which is 0x03E9, sent high byte first.
    EXPECT_EQ(wire(CloseFrame(websocket::close_code::going_away)), bytes({0x88, 0x02, 0x03, 0xE9}));
    // The longest payload plus the two header bytes, which fills the frame's array exactly.
    EXPECT_EQ(PongFrame(std::string(125, 'p')).size, 127);

    std::string data = "Hello";
    std::array<uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
    auto* p = reinterpret_cast<uint8_t*>(data.data());
    // Masking and unmasking are the same XOR, so plain text goes in and masked bytes come out. The
    // fifth byte shows the key starting over: 'o' is 0x6F, and 0x6F ^ 0x37 = 0x58.
    Unmask({p, data.size()}, mask);
    EXPECT_EQ(bytes({p[0], p[1], p[2], p[3], p[4]}), bytes({0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(Utf8Check, AcceptsUtf8InAnyPiecesAndRefusesTheRest) {
    const std::vector<std::string> valid{
        "",
        "plain ASCII that runs past eight bytes at a time",
        "\xC3\xA9t\xC3\xA9",                  // é
        "\xE2\x82\xAC 20",                     // €
        "\xED\x9F\xBF",                        // U+D7FF, just below the surrogates
        "\xF0\x9D\x84\x9E and \xF4\x8F\xBF\xBF",  // U+1D11E, U+10FFFF
    };
    for (const auto& text : valid) {
        // Whole, and cut in two at every byte.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            // A new checker for each cut, so nothing is carried over. The first and last cuts
            // leave one piece empty, which must change nothing; a cut inside a character makes the
            // second call go on from the saved state.
            utf8Check check;
            EXPECT_TRUE(check.Add(text.substr(0, cut)) && check.Add(text.substr(cut)) && check.Finish())
                << "cut at " << cut << " of " << text;
        }
    }
    const std::vector<std::string> invalid{
        "\xC3\x28",          // a lead byte without its continuation
        "\x80",              // a continuation alone
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\x80",      // overlong three-byte form
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF5\x80\x80\x80",
        "abc\xFF",
    };
    for (const auto& text : invalid) {
        utf8Check check;
        // Passes if either call refuses the text, as a caller must ask both before it takes a
        // message as valid.
        EXPECT_FALSE(check.Add(text) && check.Finish()) << text;
    }
    utf8Check unfinished;
    // E2 announces two more bytes and only one has come. Add still returns true, because the next
    // piece could complete the character.
    EXPECT_TRUE(unfinished.Add("ok \xE2\x82"));
    // One byte is still due, so the message ends within a character. The call also clears the
    // state, which the next two lines rely on.
    EXPECT_FALSE(unfinished.Finish());
    EXPECT_TRUE(unfinished.Add("next message")) << "Finish starts afresh";
    EXPECT_TRUE(unfinished.Finish());
}

TEST(MessageBudget, AllowsASecondsWorthAtOnceThenItsRate) {
    using namespace std::chrono_literals;
    // An hour past the clock's epoch, where the budget's last_ starts: the first Take sees a
    // refill of 36000 tokens and must cut it to 10.
    const messageBudget::clock::time_point t0{std::chrono::hours(1)};
    messageBudget budget;
    budget.Set(10);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.Take(t0)) << i;
    EXPECT_FALSE(budget.Take(t0));
    // 50 ms at 10 per second bring half a token, too little for a message, but the half is kept.
    EXPECT_FALSE(budget.Take(t0 + 50ms));
    // Another 100 ms bring a whole token, which makes 1.5; taking one leaves 0.5.
    EXPECT_TRUE(budget.Take(t0 + 150ms)) << "a tenth of a second brings one more";
    // 10 ms more make only 0.6.
    EXPECT_FALSE(budget.Take(t0 + 160ms));
    // Idle time fills the bucket to a second's worth, no more.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.Take(t0 + 1h)) << i;
    // The hour's refill was cut to ten tokens, and the loop above has used them.
    EXPECT_FALSE(budget.Take(t0 + 1h));
    messageBudget none;  // 0: no budget
    // The time stands still, so no refill can explain the passes. ASSERT stops at the first
    // failure instead of reporting each one.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(none.Take(t0));
}

TEST(UpgradeAnswer, AcceptsAHandshakeAndRefusesTheRestWithoutNamingTheServer) {
    namespace http = boost::beast::http;
    // `change` spoils a good request in one place; an empty ec marks the case that must be
    // accepted.
    struct Case {
        const char* name;
        std::function<void(http::request<http::string_body>&)> change;
        http::status status;
        boost::system::error_code ec;
    };
    // Each refused case breaks one thing only, so that its own check must find it. The key of 25
    // characters is one over the limit, while the good key below has exactly 24.
    const std::vector<Case> cases{
        {"a handshake", [](auto&) {}, http::status::switching_protocols, {}},
        {"HTTP/1.0", [](auto& r) { r.version(10); }, http::status::bad_request, error::bad_http_version},
        {"POST", [](auto& r) { r.method(http::verb::post); }, http::status::bad_request, error::bad_method},
        {"no Host", [](auto& r) { r.erase(http::field::host); }, http::status::bad_request, error::no_host},
        {"Connection: keep-alive", [](auto& r) { r.set(http::field::connection, "keep-alive"); },
         http::status::bad_request, error::no_connection_upgrade},
        {"Upgrade: h2c", [](auto& r) { r.set(http::field::upgrade, "h2c"); }, http::status::bad_request,
         error::no_upgrade_websocket},
        {"no key", [](auto& r) { r.erase(http::field::sec_websocket_key); }, http::status::bad_request,
         error::no_sec_key},
        {"a key too long", [](auto& r) { r.set(http::field::sec_websocket_key, std::string(25, 'k')); },
         http::status::bad_request, error::bad_sec_key},
        {"version 8", [](auto& r) { r.set(http::field::sec_websocket_version, "8"); }, http::status::upgrade_required,
         error::bad_sec_version},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::request<http::string_body> request(http::verb::get, "/vode", 11);
        request.set(http::field::host, "127.0.0.1");
        // A list with a capital letter, as browsers send it, so that a plain comparison with
        // "upgrade" would fail.
        request.set(http::field::connection, "keep-alive, Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        request.set(http::field::sec_websocket_version, "13");
        // Runs after the good headers are set, so that its set and erase calls act on them;
        // before, they would be overwritten.
        tc.change(request);
        boost::system::error_code ec;
        const auto answer = UpgradeAnswer(request, ec);
        EXPECT_EQ(ec, tc.ec) << ec.message();
        EXPECT_EQ(answer.result(), tc.status);
        // Holds for refusals and the 101 alike.
        EXPECT_EQ(answer.count(http::field::server), 0u);
        if (!tc.ec) {
            // The accept value that RFC 6455 gives for its sample key, which is the key used here.
            EXPECT_EQ(answer[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
            EXPECT_EQ(answer[http::field::upgrade], "websocket");
        } else {
            // The reason reaches the client as the text of the same error that ec reports.
            EXPECT_EQ(answer.body(), tc.ec.message());
        }
        if (tc.ec == error::bad_sec_version) {
            // A 426 must tell the client which version to try instead.
            EXPECT_EQ(answer[http::field::sec_websocket_version], "13");
        }
    }
}

}  // namespace
}  // namespace brindle::integratedServer
