#include "brindle/internal/integratedServer/corkLayer.hpp"
#include "brindle/internal/integratedServer/wsWriter.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/version.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/pch.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::integratedServer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Kind = testing::Received::Kind;

// Lengths either side of the header's length forms, of the longest payload
// copied into a batch's block, of the 1024-byte write buffer, and of the
// incoming message limit.
constexpr size_t kCopied = textFrames::kCopyLimit;
const std::vector<size_t> kSizes = {0,    1,    125,  126,  127,   kCopied - 1, kCopied, kCopied + 1,
                                    1023, 1024, 1025, 2048, 51200, 65535,       65536,   70000};

std::string payloadOf(size_t size, int seed) { return std::string(size, static_cast<char>('a' + seed % 26)); }

// The frames a server-side WebSocket stream writes for `payload` when it
// fragments at `fragmentSize` (0: not at all): the reference for ours.
std::string streamFrames(const std::string& payload, size_t fragmentSize) {
    asio::io_context ioc;
    beast::test::stream server(ioc), client(ioc);
    server.connect(client);
    server.append(
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    websocket::stream<beast::test::stream&> ws(server);
    ws.accept();
    client.clear();
    ws.auto_fragment(fragmentSize != 0);
    if (fragmentSize != 0) ws.write_buffer_bytes(fragmentSize);
    ws.text(true);
    ws.write(asio::buffer(payload));
    return client.str();
}

std::string flatten(std::span<const asio::const_buffer> buffers) {
    std::string out;
    for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

// The writer frames text itself and relies on the WebSocket stream writing no
// data frame of its own. These frame tests (and
// GatherWriteTest.BurstOnTheWireIsTheStreamsOwnFramesByteForByte) establish
// both for the Beast version in kFramesCheckedWithBeast; with another one, run
// them and read its changes to the stream's writes before changing it.
static_assert(BOOST_BEAST_VERSION == kFramesCheckedWithBeast,
              "Beast changed: run the frame tests below before changing kFramesCheckedWithBeast");

TEST(TextFrames, EqualTheStreamsOwnFramesOneByOneAndAsABatch) {
    for (size_t fragmentSize : {size_t(1024), size_t(0), size_t(1) << 20}) {
        std::vector<types::Message> batch;
        std::string expected;
        for (size_t size : kSizes) {
            auto message = types::MakeMessage(payloadOf(size, int(size)));
            std::string reference = streamFrames(*message, fragmentSize);
            textFrames frames(fragmentSize);
            std::vector<types::Message> one{message};
            EXPECT_EQ(flatten(frames.Build(one)), reference) << size << " bytes, fragments of " << fragmentSize;
            batch.push_back(message);
            expected += reference;
        }
        textFrames frames(fragmentSize);
        EXPECT_EQ(flatten(frames.Build(batch)), expected) << "fragments of " << fragmentSize;
        // A cleared batch builds the next one afresh.
        frames.Clear();
        std::vector<types::Message> last{batch.back()};
        EXPECT_EQ(flatten(frames.Build(last)), streamFrames(*batch.back(), fragmentSize));
    }
}

TEST(TextFrames, SmallMessagesShareOneBufferLongOnesAreReferenced) {
    textFrames frames(1024);
    std::vector<types::Message> small;
    for (int i = 0; i < 256; ++i) small.push_back(types::MakeMessage(payloadOf(size_t(i) * 7 % (kCopied + 1), i)));
    EXPECT_EQ(frames.Build(small).size(), 1u) << "a batch of small messages is one block";
    frames.Clear();

    // Between two small messages, a long one in three fragments: each fragment's
    // header goes into the block, its payload is the message's own memory.
    auto big = types::MakeMessage(payloadOf(2500, 1));
    std::vector<types::Message> mixed{small[1], big, small[2]};
    auto buffers = frames.Build(mixed);
    ASSERT_EQ(buffers.size(), 7u);
    for (size_t fragment = 0; fragment < 3; ++fragment) {
        EXPECT_EQ(buffers[1 + 2 * fragment].data(), big->data() + 1024 * fragment) << "fragment " << fragment;
    }
    std::string expected = streamFrames(*small[1], 1024) + streamFrames(*big, 1024) + streamFrames(*small[2], 1024);
    EXPECT_EQ(flatten(buffers), expected);
}

// ---- the layer's direct write ---------------------------------------------------

// A corking layer over one end of a loopback connection, and the other end.
struct socketPair {
    asio::io_context ioc;
    corkLayer<asio::ip::tcp::socket> layer{asio::ip::tcp::socket(ioc.get_executor())};
    asio::ip::tcp::socket peer{ioc};

    socketPair() {
        asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(layer.next_layer());
    }

    // Everything the peer receives until `size` bytes have come, while the io_context runs.
    std::string ReadAll(size_t size) {
        std::string got(size, '\0');
        bool done = false;
        asio::async_read(peer, asio::buffer(got), [&](boost::system::error_code ec, size_t) {
            EXPECT_FALSE(ec) << ec.message();
            done = true;
        });
        Await(done);
        EXPECT_TRUE(done);
        return got;
    }

    void Await(const bool& done) {
        ioc.restart();
        while (!done && ioc.run_one_for(5s) != 0) {
        }
    }
};

TEST(CorkLayerWriteNow, SendsWhatTheSocketTakesButNothingWhileAWriteIsUnderWay) {
    socketPair p;
    // The first write has left the layer but not completed (its handler has not
    // run): the direct write must wait, or bytes could cut into a frame.
    const std::string first = "first", after = "after", big = payloadOf(32 << 20, 1);
    bool firstDone = false;
    p.layer.async_write_some(std::array{asio::buffer(first)}, [&](boost::system::error_code ec, size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, first.size());
        firstDone = true;
    });
    boost::system::error_code ec;
    EXPECT_EQ(p.layer.WriteNow(std::array{asio::buffer(after)}, ec), 0u);
    EXPECT_FALSE(ec);
    p.Await(firstDone);
    ASSERT_TRUE(firstDone);

    // With nothing under way it writes at once; on a full socket it takes what
    // fits, and the rest goes through an ordinary write, in order.
    EXPECT_EQ(p.layer.WriteNow(std::array{asio::buffer(after)}, ec), after.size());
    EXPECT_FALSE(ec);
    const size_t sent = p.layer.WriteNow(std::array{asio::buffer(big)}, ec);
    EXPECT_FALSE(ec);
    EXPECT_LT(sent, big.size());
    bool restDone = false;
    p.layer.async_write_some(std::array{asio::buffer(big) + sent}, [&](boost::system::error_code wec, size_t) {
        EXPECT_FALSE(wec) << wec.message();
        restDone = true;
    });
    EXPECT_TRUE(p.ReadAll(first.size() + after.size() + big.size()) == first + after + big);
    p.Await(restDone);
    EXPECT_TRUE(restDone);
}

// ---- through the server -------------------------------------------------------

// A burst's i-th message: its number, then a run of one letter whose length
// cycles through kSizes.
std::string burstMessage(int i) { return fmt::format("{}:", i) + payloadOf(kSizes[i % kSizes.size()], i); }

// "burst N": N messages queued by one handler, so that the writer finds them
// all at once; "burst N close" closes behind them; "sizes": one message of
// each of kSizes.
void installBurstHandlers(IntegratedServer& server) {
    server.hub.onConnect = [](SessionPtr) -> asio::awaitable<void> { co_return; };
    server.hub.onDisconnect = [](SessionPtr) -> asio::awaitable<void> { co_return; };
    server.hub.onMessage = [](SessionPtr s, std::string m) -> asio::awaitable<void> {
        if (m == "sizes") {
            for (size_t i = 0; i < kSizes.size(); ++i) s->Write(payloadOf(kSizes[i], int(i)));
        } else if (m.starts_with("burst ")) {
            int n = std::stoi(m.substr(6));
            for (int i = 0; i < n; ++i) s->Write(burstMessage(i));
            if (m.ends_with(" close")) s->Close();
        }
        co_return;
    };
}

// Runs the io_context until `done` or the timeout; true when done.
bool runUntil(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
    ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && ioc.run_one_until(deadline) != 0) {
    }
    return done;
}

// A client of our own where the test needs the raw bytes or pings.
struct rawClient {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    std::vector<std::string> pongs;

    boost::system::error_code Connect(uint16_t port) {
        bool done = false;
        boost::system::error_code result;
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        ws.next_layer().async_connect(ep, [&](boost::system::error_code ec) {
            if (ec) {
                result = ec;
                done = true;
                return;
            }
            ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/vode", [&](boost::system::error_code hec) {
                result = hec;
                done = true;
            });
        });
        if (!runUntil(ioc, done, 5s)) return asio::error::timed_out;
        ws.read_message_max(1 << 20);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        });
        return result;
    }

    template <class Start>
    boost::system::error_code Run(Start start) {
        bool done = false;
        boost::system::error_code result;
        start([&](boost::system::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        if (!runUntil(ioc, done, 10s)) return asio::error::timed_out;
        return result;
    }

    boost::system::error_code SendText(const std::string& text) {
        return Run([&](auto handler) { ws.async_write(asio::buffer(text), handler); });
    }
    std::pair<std::string, boost::system::error_code> Receive() {
        beast::flat_buffer buffer;
        auto ec = Run([&](auto handler) { ws.async_read(buffer, handler); });
        return {beast::buffers_to_string(buffer.data()), ec};
    }
};

class GatherWriteTest : public ::testing::Test {
protected:
    void Start(std::map<std::string, std::string> conf = {}) {
        config::ResetForTest();
        // The client reads megabytes that sit in the socket buffers ahead of the
        // close frame; on a busy machine that can outlast the production close wait.
        HubSettings hub;
        hub.closeWait = 30s;
        auto [s, err] =
            testing::TestServer::Start({.hub = hub, .config = std::move(conf), .prepare = installBurstHandlers});
        ASSERT_FALSE(err) << err.Text();
        server = std::move(s);
    }

    std::unique_ptr<testing::TestServer> server;
};

TEST_F(GatherWriteTest, BurstOnTheWireIsTheStreamsOwnFramesByteForByte) {
    Start();
    rawClient c;
    ASSERT_FALSE(c.Connect(server->Port()));
    std::string expected;
    for (size_t i = 0; i < kSizes.size(); ++i) expected += streamFrames(payloadOf(kSizes[i], int(i)), 1024);
    ASSERT_FALSE(c.SendText("sizes"));
    std::string wire(expected.size(), '\0');
    ASSERT_FALSE(c.Run([&](auto handler) { asio::async_read(c.ws.next_layer(), asio::buffer(wire), handler); }));
    EXPECT_TRUE(wire == expected) << "the frames differ";
}

TEST_F(GatherWriteTest, BurstArrivesCompleteAndInOrderThenTheCloseFrame) {
    Start();
    auto [c, err] = testing::WsClient::Connect(server->Port());
    ASSERT_FALSE(err) << err.Text();
    for (const char* command : {"burst 256", "burst 200 close"}) {
        c->SendText(command);
        const int n = std::stoi(std::string(command).substr(6));
        for (int i = 0; i < n; ++i) {
            auto r = c->Receive(5s);
            ASSERT_EQ(r.kind, Kind::Text) << command << ": message " << i << ": " << r.data;
            ASSERT_TRUE(r.data == burstMessage(i)) << command << ": message " << i << " differs";
        }
    }
    auto r = c->Receive(5s);
    EXPECT_EQ(r.kind, Kind::Closed) << r.data;
    EXPECT_EQ(r.closeCode, 0);
}

TEST_F(GatherWriteTest, PingDuringABurstIsAnsweredBesideIntactFrames) {
    Start();
    rawClient c;
    ASSERT_FALSE(c.Connect(server->Port()));
    // Far more than the socket buffers hold: the burst's write is still under
    // way when the pings arrive, so their pongs wait for it.
    constexpr int kBurst = 256;
    ASSERT_FALSE(c.SendText(fmt::format("burst {}", kBurst)));
    for (const char* p : {"p1", "p2"}) {
        ASSERT_FALSE(c.Run([&](auto handler) { c.ws.async_ping(websocket::ping_data(p), handler); }));
    }
    for (int i = 0; i < kBurst; ++i) {
        auto [text, ec] = c.Receive();
        ASSERT_FALSE(ec) << "message " << i << ": " << ec.message();
        ASSERT_TRUE(text == burstMessage(i)) << "message " << i << " differs";
    }
    // The pongs came in among the messages or right behind them.
    ASSERT_FALSE(c.SendText("burst 1"));
    auto [text, ec] = c.Receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(c.pongs, (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(GatherWriteTest, BurstOverTLS) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("cork-tls-{}", ::getpid());
    auto [pki, perr] = common::testing::MakeTestPKI(dir);
    ASSERT_FALSE(perr) << perr.Text();
    Start({{"nodeSSLCert", pki.serverCert}, {"nodeSSLKey", pki.serverKey}});
    auto [c, err] = testing::WsClient::Connect(server->Port(), {.caFile = pki.caCert});
    ASSERT_FALSE(err) << err.Text();
    c->SendText("burst 256 close");
    for (int i = 0; i < 256; ++i) {
        auto r = c->Receive(5s);
        ASSERT_EQ(r.kind, Kind::Text) << "message " << i << ": " << r.data;
        ASSERT_TRUE(r.data == burstMessage(i)) << "message " << i << " differs";
    }
    auto r = c->Receive(5s);
    EXPECT_EQ(r.kind, Kind::Closed) << r.data;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindle::integratedServer
