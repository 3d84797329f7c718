#include "brindle/internal/websocket/corkLayer.hpp"
#include "brindle/internal/websocket/wsWriter.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/version.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/websocket/pch.hpp"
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

// The writer's frames are the ones Beast's WebSocket stream writes: these frame
// tests (and GatherWriteTest.BurstOnTheWireIsTheStreamsOwnFramesByteForByte)
// check that against the Beast version below; with another one, run them
// before changing it.
constexpr int kFramesCheckedWithBeast = 345;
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


// A client may send its first message before the upgrade's answer. Over TLS it
// comes in a record of its own, which the server has read from the socket
// together with the request's and must still serve once the connection leaves
// the TLS stream of the HTTP exchange behind.
TEST_F(GatherWriteTest, AMessageRightBehindTheUpgradeRequestOverTLSIsServed) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("cork-tls-early-{}", ::getpid());
    auto [pki, perr] = common::testing::MakeTestPKI(dir);
    ASSERT_FALSE(perr) << perr.Text();
    Start({{"nodeSSLCert", pki.serverCert}, {"nodeSSLKey", pki.serverKey}});

    asio::io_context ioc;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(pki.caCert);
    asio::ssl::stream<asio::ip::tcp::socket> tls(ioc, context);
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->Port()});
    tls.handshake(asio::ssl::stream_base::client);

    const std::string request = fmt::format(
        "GET /vode HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        server->Port());
    const std::string text = "burst 1";
    std::string frame{'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ (1 + i % 4));
    asio::write(tls, asio::buffer(request));
    asio::write(tls, asio::buffer(frame));  // a record of its own, before the answer is read

    // Each read is given 5 s.
    std::string in;
    boost::system::error_code ec = asio::error::timed_out;
    size_t head = 0;
    asio::async_read_until(tls, asio::dynamic_buffer(in), "\r\n\r\n", [&](boost::system::error_code e, size_t n) {
        ec = e;
        head = n;
    });
    ioc.run_for(5s);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(in.starts_with("HTTP/1.1 101")) << in;
    in.erase(0, head);
    const std::string expected = burstMessage(0);
    ASSERT_LT(expected.size(), 126u);
    const size_t want = 2 + expected.size();
    if (in.size() < want) {
        ec = asio::error::timed_out;
        asio::async_read(tls, asio::dynamic_buffer(in), asio::transfer_exactly(want - in.size()),
                         [&](boost::system::error_code e, size_t) { ec = e; });
        ioc.restart();
        ioc.run_for(5s);
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(in.substr(0, 2), (std::string{'\x81', static_cast<char>(expected.size())}));
    EXPECT_TRUE(in.substr(2, expected.size()) == expected) << "the answer differs";
    std::filesystem::remove_all(dir);
}

// ---- over TLS ---------------------------------------------------------------------

// The server end of a TLS 1.3 connection on loopback under a corking layer, and
// a client of plain OpenSSL over the other end that sees the raw bytes: it
// counts the records before it decrypts them.
struct tlsPair {
    using sslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
    using contextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

    asio::io_context ioc;
    asio::ssl::context serverContext{asio::ssl::context::tls_server};
    std::optional<corkLayer<TLSStream>> layer;
    asio::ip::tcp::socket peer{ioc};
    contextPtr clientContext{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    sslPtr client{nullptr, SSL_free};
    BIO* clientIn = nullptr;   // the client's read side: the raw bytes go in here
    BIO* clientOut = nullptr;  // and its writes come out here
    std::string raw;           // received, not yet given to the client
    int records = 0;

    explicit tlsPair(const common::testing::TestPKI& pki) {
        serverContext.use_certificate_chain_file(pki.serverCert);
        serverContext.use_private_key_file(pki.serverKey, asio::ssl::context::pem);
        SSL_CTX_set_num_tickets(serverContext.native_handle(), 0);  // nothing but the test's records afterwards
        SSL_CTX_set_min_proto_version(clientContext.get(), TLS1_3_VERSION);
        SSL_CTX_load_verify_locations(clientContext.get(), pki.caCert.c_str(), nullptr);
        SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);
        client.reset(SSL_new(clientContext.get()));
        clientIn = BIO_new(BIO_s_mem());
        clientOut = BIO_new(BIO_s_mem());
        SSL_set_bio(client.get(), clientIn, clientOut);
        SSL_set_connect_state(client.get());

        asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        TLSStream stream(beast::tcp_stream(acceptor.accept()), serverContext);
        bool serverDone = false, clientDone = false;
        stream.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
            EXPECT_FALSE(ec) << ec.message();
            serverDone = true;
        });
        Pump([&] {
            if (!clientDone) clientDone = SSL_do_handshake(client.get()) == 1;
            return serverDone && clientDone;
        });
        EXPECT_TRUE(raw.empty());
        records = 0;  // the handshake's
        layer.emplace(std::move(stream));
    }

    // Runs the server's io_context, the client's writes and the raw bytes that
    // arrive, until `done` or 10 s have passed.
    template <class Done>
    bool Pump(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            ioc.restart();
            ioc.poll();
            if (done()) return true;
            char out[4096];
            for (int n; (n = BIO_read(clientOut, out, sizeof out)) > 0;) asio::write(peer, asio::buffer(out, size_t(n)));
            boost::system::error_code ec;
            if (size_t ready = peer.available(ec); ready > 0) {
                std::string got(ready, '\0');
                raw.append(got.data(), peer.read_some(asio::buffer(got), ec));
            }
            takeRecords();
        }
        return false;
    }

    // Whole records go to the client, counted.
    void takeRecords() {
        while (raw.size() >= 5) {
            const size_t length = (uint8_t(raw[3]) << 8) | uint8_t(raw[4]);
            if (raw.size() < 5 + length) return;
            BIO_write(clientIn, raw.data(), int(5 + length));
            raw.erase(0, 5 + length);
            ++records;
        }
    }

    // What the client decrypts until `size` bytes have come.
    std::string Receive(size_t size) {
        std::string plain;
        Pump([&] {
            char in[16384];
            for (int n; (n = SSL_read(client.get(), in, sizeof in)) > 0;) plain.append(in, size_t(n));
            return plain.size() >= size;
        });
        return plain;
    }
};

// How a batch leaves through the layer: directly, and the rest (if any) as an
// ordinary write. True when it all left directly.
template <class Layer>
bool writeBatch(Layer& layer, std::span<const asio::const_buffer> buffers, asio::io_context& ioc) {
    boost::system::error_code ec;
    const size_t sent = layer.WriteNow(buffers, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (sent == asio::buffer_size(buffers) && !layer.Pending()) return true;
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
    rest.consume(sent);
    layer.async_write_some(rest, [](boost::system::error_code wec, size_t) { EXPECT_FALSE(wec) << wec.message(); });
    (void)ioc;
    return false;
}

TEST(CorkLayerOverTLS, ABatchIsAsFewRecordsAsItsSizeAllowsAndDecodesToThePlainBytes) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("cork-records-{}", ::getpid());
    auto [pki, perr] = common::testing::MakeTestPKI(dir);
    ASSERT_FALSE(perr) << perr.Text();
    struct batchCase {
        const char* name;
        std::vector<size_t> sizes;
    };
    std::vector<size_t> fanOut(200, 100), mixed;
    for (int i = 0; i < 4; ++i) mixed.insert(mixed.end(), kSizes.begin(), kSizes.end());
    const std::vector<batchCase> cases = {
        {"one notice", {100}},
        {"200 notices", fanOut},
        {"every size, four times", mixed},
    };
    for (const auto& c : cases) {
        std::vector<types::Message> batch;
        for (size_t i = 0; i < c.sizes.size(); ++i) batch.push_back(types::MakeMessage(payloadOf(c.sizes[i], int(i))));
        textFrames frames(1024);
        const auto buffers = frames.Build(batch);
        const std::string expected = flatten(buffers);

        tlsPair t(pki);
        ASSERT_TRUE(t.layer) << c.name;
        const bool direct = writeBatch(*t.layer, buffers, t.ioc);
        EXPECT_TRUE(t.Receive(expected.size()) == expected) << c.name << ": the decrypted bytes differ";
        EXPECT_EQ(t.records, int((expected.size() + tlsRecords::kRecordBytes - 1) / tlsRecords::kRecordBytes))
            << c.name << ": " << expected.size() << " bytes";
        if (expected.size() <= 4096) {
            EXPECT_TRUE(direct) << c.name << ": an empty socket takes it without a trip through the reactor";
        }

        // The same batch over a plain connection: the same bytes.
        socketPair p;
        writeBatch(p.layer, buffers, p.ioc);
        EXPECT_TRUE(p.ReadAll(expected.size()) == expected) << c.name << ": the plain bytes differ";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindle::integratedServer
