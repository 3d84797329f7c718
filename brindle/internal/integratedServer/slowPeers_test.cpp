// Slow and hostile peers against the real listener on loopback: requests that never
// finish their header, WebSocket frames that never finish, a meeting member that
// never reads and a back end that never answers. Each must cost only its own
// connection; everyone else is served as usual.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/internal/websocket/wsFrames.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Received;
using testing::WsClient;
using Kind = Received::Kind;
using Millis = std::chrono::milliseconds;

// A peer no library client would be: it writes exactly the bytes it is given and
// tells when the server has closed the connection.
class RawPeer {
public:
    explicit RawPeer(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Connected() const { return connected_; }

    // False once the server has closed.
    bool Send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Collects what arrives within `wait`; false when the server has closed.
    bool Open(Millis wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return true;
        char data[4096];
        ssize_t n = ::recv(fd_, data, sizeof data, 0);
        if (n <= 0) return false;
        received.append(data, static_cast<size_t>(n));
        return true;
    }
    // True when the server closed within the bound.
    bool WaitClosed(Millis bound = 10s) {
        auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            if (!Open(20ms)) return true;
        }
        return false;
    }
    // Upgrades to a WebSocket connection; true on 101.
    bool Upgrade(const std::string& path) {
        Send("GET " + path +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        auto deadline = Clock::now() + 5s;
        while (received.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
            if (!Open(20ms)) return false;
        }
        bool ok = received.rfind("HTTP/1.1 101", 0) == 0;
        received.erase(0, received.find("\r\n\r\n") + 4);
        return ok;
    }

    std::string received;

private:
    int fd_;
    bool connected_ = false;
};

// Hub handlers for one room of every open connection: they greet, echo, count
// disconnects, and on "notices <first> <count>" send that many numbered notices to
// everyone but the sender, each serialised once.
struct Room {
    std::mutex mu;  // guards members; written by the connects and disconnects
    std::vector<SessionPtr> members;
    std::atomic<int> disconnects{0};

    static std::string Notice(int i) { return "n" + std::to_string(i) + ":" + std::string(32 * 1024, 'd'); }

    void Install(IntegratedServer& server) {
        server.hub.onConnect = [this](SessionPtr s) -> boost::asio::awaitable<void> {
            s->Write("welcome");
            std::lock_guard lock(mu);
            members.push_back(std::move(s));
            co_return;
        };
        server.hub.onDisconnect = [this](SessionPtr s) -> boost::asio::awaitable<void> {
            {
                std::lock_guard lock(mu);
                std::erase(members, s);
            }
            disconnects++;
            co_return;
        };
        server.hub.onMessage = [this](SessionPtr s, std::string m) -> boost::asio::awaitable<void> {
            int first = 0, count = 0;
            if (std::sscanf(m.c_str(), "notices %d %d", &first, &count) != 2) {
                s->Write(std::move(m));
                co_return;
            }
            std::vector<SessionPtr> others;
            {
                std::lock_guard lock(mu);
                for (const auto& member : members) {
                    if (member != s) others.push_back(member);
                }
            }
            for (int i = first; i < first + count; ++i) {
                auto notice = std::make_shared<const std::string>(Notice(i));
                for (const auto& member : others) member->Write(notice);
            }
            co_return;
        };
    }
};

// Answers after `delay` without holding its connection's strand or an io thread.
boost::asio::awaitable<helper::HttpResponse> answerLater(Millis delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    helper::HttpResponse res;
    res.status = 200;
    res.body = "done";
    co_return res;
}

// One echo round trip; it also answers the pings that arrived since the last one.
void roundTrip(WsClient& ws, int n) {
    ASSERT_FALSE(ws.SendText("r" + std::to_string(n)));
    Received r = ws.Receive(2s);
    EXPECT_EQ(r.kind, Kind::Text) << r.data;
    EXPECT_EQ(r.data, "r" + std::to_string(n));
}

class HubPeers : public ::testing::Test {
protected:
    void Start(HubSettings hub, std::map<std::string, std::string> conf = {}) {
        config::ResetForTest();
        auto [s, err] = testing::TestServer::Start({.hub = hub, .config = conf, .prepare = [this](IntegratedServer& srv) {
                                                        room.Install(srv);
                                                        srv.router.Handle("GET", "/slow", [this](helper::HttpRequest) {
                                                            return answerLater(3 * limit);
                                                        }, false);
                                                    }});
        ASSERT_FALSE(err) << err.Text();
        server = std::move(s);
    }
    std::unique_ptr<WsClient> Connect(testing::ClientOptions o = {}) {
        auto [c, err] = WsClient::Connect(server->Port(), std::move(o));
        EXPECT_FALSE(err) << err.Text();
        if (c) {
            EXPECT_EQ(c->Receive(2s).data, "welcome");
        }
        return std::move(c);
    }
    HubSettings Short() {
        HubSettings s = testing::ShortHubSettings();
        s.requestHeaderWait = limit;
        return s;
    }

    const Millis limit = 300ms;
    Room room;
    std::unique_ptr<testing::TestServer> server;
};

TEST_F(HubPeers, UnfinishedRequestHeadersAreCutOffWhileOthersAreServed) {
    Start(Short());
    RawPeer silent(server->Port());
    ASSERT_TRUE(silent.Connected());
    // A keep-alive connection that goes quiet after its answer.
    RawPeer idle(server->Port());
    ASSERT_TRUE(idle.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // An upgrade request whose header never ends, one byte at a time.
    std::atomic<bool> trickled{false};
    std::string trickleReply;
    std::thread trickler([&] {
        RawPeer peer(server->Port());
        std::string header = "GET /vode HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
        auto deadline = Clock::now() + 20s;
        for (size_t i = 0; Clock::now() < deadline; ++i) {
            if (i == header.size()) header += "X-Slow: " + std::string(32, 'a') + "\r\n";
            if (!peer.Send(header.substr(i, 1)) || !peer.Open(10ms)) {
                trickled = true;
                break;
            }
        }
        trickleReply = peer.received;
    });

    // Meanwhile: a handler that runs past the limit, and a WebSocket connection that outlives it.
    auto [slow, err] = testing::HttpExchange(server->Port(), "GET", "/slow");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "done");
    auto ws = Connect();
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->Receive(3 * limit).kind, Kind::Timeout);
    roundTrip(*ws, 1);
    EXPECT_EQ(room.disconnects, 0);

    trickler.join();
    EXPECT_TRUE(trickled);
    EXPECT_EQ(trickleReply, "");  // closed without an answer
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_EQ(silent.received, "");
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_NE(idle.received.find("404 NotFound"), std::string::npos) << idle.received;
}

TEST_F(HubPeers, UnfinishedTLSHandshakesAreCutOff) {
    auto dir = std::filesystem::temp_directory_path() / ("brindle-slowpeers-" + std::to_string(::getpid()));
    auto [pki, perr] = common::testing::MakeTestPKI(dir);
    ASSERT_FALSE(perr) << perr.Text();
    Start(Short(), {{"nodeSSLCert", pki.serverCert}, {"nodeSSLKey", pki.serverKey}});
    RawPeer silent(server->Port());
    RawPeer partial(server->Port());
    ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00", 5)));  // a record header, no record
    auto [reply, err] = testing::HttpExchange(server->Port(), "GET", "/slow", {}, {}, pki.caCert);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.body, "done");
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(partial.WaitClosed());
    server.reset();
    std::filesystem::remove_all(dir);
}

TEST_F(HubPeers, StalledBodiesAreCutOffWhileOthersAreServed) {
    HubSettings hub = Short();
    hub.requestBodyWait = limit;
    Start(hub);
    const std::string declared10MiB = "Host: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"nothing after the header", "POST /nothing HTTP/1.1\r\n" + declared10MiB},
        {"stalled mid-body", "POST /nothing HTTP/1.1\r\n" + declared10MiB + std::string(64 * 1024, 'x')},
        {"a guarded path, from an allowed peer", "POST /api HTTP/1.1\r\n" + declared10MiB + "{"},
        {"a chunk cut short", "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "1000\r\nabc"},
    };
    std::vector<std::unique_ptr<RawPeer>> stalled;
    for (const Case& tc : cases) {
        stalled.push_back(std::make_unique<RawPeer>(server->Port()));
        ASSERT_TRUE(stalled.back()->Send(tc.bytes)) << tc.name;
    }
    // Meanwhile a whole body is served.
    auto [reply, err] = testing::HttpExchange(server->Port(), "POST", "/nothing", {}, std::string(100'000, 'y'));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.status, 404);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(stalled[i]->WaitClosed());
        EXPECT_EQ(stalled[i]->received, "");  // closed without an answer
    }
}

TEST_F(HubPeers, GuardRefusesBeforeReadingTheBody) {
    Start(HubSettings{}, {{"nodeAllowHosts", "10.1.2.3"}});  // the loopback peer is not allowed
    struct Case {
        std::string name;
        std::string path;
        size_t sent;  // bytes of the declared 10 MiB that the peer sends
    };
    for (const Case& tc : std::vector<Case>{
             {"/api, no byte of the body", "/api", 0},
             {"/gpt-content-send, no byte of the body", "/gpt-content-send", 0},
             {"/api, 1 MiB of the body, then nothing", "/api", 1 << 20},
         }) {
        SCOPED_TRACE(tc.name);
        RawPeer peer(server->Port());
        peer.Send("POST " + tc.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n" +
                  std::string(tc.sent, 'x'));
        EXPECT_TRUE(peer.WaitClosed());
        EXPECT_EQ(peer.received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << peer.received;
        EXPECT_NE(peer.received.find("\r\nConnection: close\r\n"), std::string::npos) << peer.received;
    }
}

TEST_F(HubPeers, UpgradeRequestsWithABodyAreRefused) {
    Start(HubSettings{});
    const std::string upgrade =
        "GET /vode HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string name;
        std::string rest;
        std::string statusLine;
    };
    for (const Case& tc : std::vector<Case>{
             {"Content-Length 5", "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request\r\n"},
             {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
             {"Content-Length 0", "Content-Length: 0\r\n\r\n", "HTTP/1.1 101 Switching Protocols\r\n"},
         }) {
        SCOPED_TRACE(tc.name);
        RawPeer peer(server->Port());
        ASSERT_TRUE(peer.Send(upgrade + tc.rest));
        auto deadline = Clock::now() + 5s;
        while (peer.received.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && peer.Open(20ms)) {
        }
        EXPECT_EQ(peer.received.rfind(tc.statusLine, 0), 0u) << peer.received;
        if (tc.statusLine.find("400") != std::string::npos) {
            EXPECT_TRUE(peer.WaitClosed());
            EXPECT_EQ(server->Server().hub.Len(), 0u);
        }
    }
}

TEST_F(HubPeers, StalledFrameCostsOnlyItsOwnConnection) {
    Start(testing::ShortHubSettings());
    auto other = Connect();
    ASSERT_TRUE(other);
    const std::string mask(4, '\0');
    struct Case {
        std::string name;
        std::string bytes;
        std::string closeFrame;  // what the server sends before it closes; empty: nothing
    };
    for (const Case& tc : std::vector<Case>{
             {"1000 bytes announced, 10 sent", std::string("\x81\xfe\x03\xe8", 4) + mask + std::string(10, 'x'), ""},
             {"a header cut short", std::string("\x81\xfe", 2), ""},
             {"a first fragment, never the last", std::string("\x01\x83", 2) + mask + "abc", ""},
             {"4 GiB announced", std::string("\x81\xff\0\0\0\x01\0\0\0\0", 10) + mask, std::string("\x88\x02\x03\xf1", 4)},
         }) {
        SCOPED_TRACE(tc.name);
        int before = room.disconnects;
        RawPeer stalled(server->Port());
        ASSERT_TRUE(stalled.Upgrade("/vode"));
        ASSERT_TRUE(stalled.Send(tc.bytes));
        // The other connection is served (and answers its pings) until the stalled one has ended.
        bool closed = false;
        auto deadline = Clock::now() + 10s;
        for (int n = 0; (!closed || room.disconnects == before) && Clock::now() < deadline; ++n) {
            roundTrip(*other, n);
            if (!closed) closed = !stalled.Open(20ms);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(room.disconnects, before + 1);
        if (!tc.closeFrame.empty()) {
            EXPECT_NE(stalled.received.find(tc.closeFrame), std::string::npos);
        }
    }
    roundTrip(*other, -1);
    EXPECT_EQ(server->Server().hub.Len(), 1u);
}

// A TLS client on a blocking socket, on OpenSSL itself: it writes exactly what
// it is given and reads only when asked. A send that the server does not take
// within a second fails the write instead of blocking it.
class TlsPeer {
public:
    TlsPeer(uint16_t port, const std::string& caFile) : ctx_(SSL_CTX_new(TLS_client_method())) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        timeval bound{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set1_host(ssl_, "localhost");
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~TlsPeer() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // False once a write fails or the bound passes.
    bool Write(std::string_view bytes) {
        return connected_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Upgrades to a WebSocket connection; true on 101. Reads the answer's head only.
    bool Upgrade(const std::string& path) {
        if (!Write("GET " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
            return false;
        }
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &c, 1) == 1) head += c;
        return head.rfind("HTTP/1.1 101", 0) == 0;
    }

private:
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

// A client frame masked with a zero key, so that its payload stands as written.
std::string clientFrame(uint8_t first, std::string_view payload) {
    static constexpr std::array<uint8_t, 4> kZeroKey{};
    const FrameHeader header = EncodeFrameHeader(first, payload.size(), &kZeroKey);
    const auto bytes = header.Bytes();
    std::string frame(bytes.begin(), bytes.end());
    frame += payload;
    return frame;
}

// wss:// as ws:// (wsProtocol_test): a client that floods pings and never reads
// holds two pongs at most, the server stops reading it, and its write deadline ends it.
TEST_F(HubPeers, PingFloodOverTLSHoldsTwoPongsAtMost) {
    auto dir = std::filesystem::temp_directory_path() / ("brindle-pingflood-" + std::to_string(::getpid()));
    auto [pki, perr] = common::testing::MakeTestPKI(dir);
    ASSERT_FALSE(perr) << perr.Text();
    HubSettings hub;
    hub.writeWait = 1s;
    Start(hub, {{"nodeSSLCert", pki.serverCert}, {"nodeSSLKey", pki.serverKey}});
    {
        TlsPeer peer(server->Port(), pki.caCert);
        ASSERT_TRUE(peer.Upgrade("/vode"));
        std::string burst;
        while (burst.size() < 16 * 1024) burst += clientFrame(0x89, std::string(125, 'p'));
        size_t largest = 0, sent = 0;
        const size_t total = size_t{64} << 20;
        while (sent < total && peer.Write(burst)) {
            sent += burst.size();
            largest = std::max(largest, server->Server().hub.Stats().largestOutgoing);
        }
        EXPECT_LT(sent, total) << "the server never stopped reading";
        EXPECT_LE(largest, 2u * 127) << "after " << sent << " bytes of pings";
        auto deadline = Clock::now() + 5s;
        while (room.disconnects == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(room.disconnects, 1);
        EXPECT_EQ(server->Server().hub.Stats().closes[static_cast<size_t>(CloseCause::WriteDeadline)], 1u);
    }
    server.reset();
    std::filesystem::remove_all(dir);
}

TEST_F(HubPeers, MessagesInPiecesAndFragmentsArriveWhole) {
    Start(HubSettings{});  // no pings from the server within the test
    RawPeer peer(server->Port());
    ASSERT_TRUE(peer.Upgrade("/vode"));
    std::string large(3000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const std::string largeFrame = clientFrame(0x81, large);
    // A frame cut inside its header and its payload, an empty message, a binary one
    // (not for the module) and a message in three fragments with a ping between them.
    for (const std::string& piece : {largeFrame.substr(0, 1), largeFrame.substr(1, 5), largeFrame.substr(6, 1000),
                                     largeFrame.substr(1006), clientFrame(0x81, ""), clientFrame(0x82, "binary"),
                                     clientFrame(0x01, "fra") + clientFrame(0x89, "p"), clientFrame(0x00, "gm"),
                                     clientFrame(0x80, "ents")}) {
        ASSERT_TRUE(peer.Send(piece));
        ASSERT_TRUE(peer.Open(20ms));
    }
    // The large echo leaves in fragments of the writer's 1024 bytes.
    const std::string echoes = std::string("\x81\x07welcome") + std::string("\x01\x7e\x04\x00", 4) +
                               large.substr(0, 1024) + std::string("\x00\x7e\x04\x00", 4) + large.substr(1024, 1024) +
                               std::string("\x80\x7e\x03\xb8", 4) + large.substr(2048) +
                               std::string("\x81\x00", 2) + std::string("\x81\x09") + "fragments";
    const std::string pong = "\x8a\x01p";
    auto deadline = Clock::now() + 5s;
    while (peer.received.size() < echoes.size() + pong.size() && Clock::now() < deadline) {
        ASSERT_TRUE(peer.Open(20ms));
    }
    // The pong leaves as soon as the ping is read; the echoes keep their order.
    auto at = peer.received.find(pong);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(peer.received.substr(0, at) + peer.received.substr(at + pong.size()), echoes);
}

TEST_F(HubPeers, MemberThatNeverReadsIsDroppedTheOthersGetEveryNotice) {
    HubSettings hub;  // pings and the pong deadline out of reach: only writing can end bob
    hub.writeWait = 2s;
    Start(hub);
    auto alice = Connect();
    auto bob = Connect({.receiveBufferBytes = 4096});  // reads nothing from here on
    ASSERT_TRUE(alice && bob);
    // More notices at once than bob's kernel buffers and his queue together can take.
    Hub& h = server->Server().hub;
    const int burst = 1000;
    ASSERT_FALSE(alice->SendText("notices 0 " + std::to_string(burst)));
    for (int i = 0; i < 500 && h.Drops() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(h.Drops(), 0u);
    EXPECT_EQ(room.disconnects, 0);  // dropped, not disconnected

    // Erin enters and gets every notice, in order, while bob's write times out.
    auto erin = Connect();
    ASSERT_TRUE(erin);
    int sent = burst;
    auto deadline = Clock::now() + 20s;
    for (int after = 0; after < 3 && Clock::now() < deadline; ++sent) {
        ASSERT_FALSE(alice->SendText("notices " + std::to_string(sent) + " 1"));
        Received r = erin->Receive(5s);
        ASSERT_EQ(r.kind, Kind::Text) << r.data;
        ASSERT_EQ(r.data, Room::Notice(sent));
        if (room.disconnects > 0) ++after;
    }
    EXPECT_EQ(room.disconnects, 1);
    EXPECT_EQ(h.Len(), 2u);

    // What reached bob's socket is the burst in order, and less than the burst
    // without a full queue: the rest was dropped, not kept.
    int got = 0;
    for (Received r = bob->Receive(5s); r.kind == Kind::Text; r = bob->Receive(5s)) {
        ASSERT_EQ(r.data, Room::Notice(got));
        ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LE(got, burst - 256);
    roundTrip(*erin, 1);
    EXPECT_EQ(room.disconnects, 1);
}

// The suite's web application for /vode and the signalling webhook: sessions
// "sid-<user>" belong to <user>, "alice" presents meeting M1, the webhook refuses
// the connect id "refused", the assistant's session check knows nobody, the session
// "sid-slow" is answered after 1.5 s, and the session "sid-stuck" and the
// meeting "Mstuck" are never answered.
testhttp::Reply suite(const testhttp::RecordedRequest& r) {
    if (r.Path() == "/webhook") {
        if (r.body.find(R"("connect_id":"refused")") != std::string::npos) {
            return testhttp::Reply::JSON(200, R"({"allowed":false,"reason":"FULL"})");
        }
        return testhttp::Reply::JSON(200, R"({"allowed":true})");
    }
    const std::string query = r.Query();
    const std::string cookie = r.Header("Cookie").value_or("");
    testhttp::Reply never = testhttp::Reply::JSON(200, "{}");
    never.delay = std::chrono::hours(1);
    if (query.rfind("cmd=svwrlogindetail", 0) == 0) {
        if (cookie == "qzvSid=sid-stuck") return never;
        if (cookie == "qzvSid=sid-slow") {
            auto slow = testhttp::Reply::JSON(200, R"({"status":"ok","id":"slow","user_type":"user"})");
            slow.delay = std::chrono::milliseconds(1500);
            return slow;
        }
        return testhttp::Reply::JSON(200, R"({"status":"ok","id":")" + cookie.substr(11) + R"(","user_type":"user"})");
    }
    if (query.rfind("cmd=svwrmeetingdetail", 0) == 0) {
        if (query.find("id=Mstuck") != std::string::npos) return never;
        return testhttp::Reply::JSON(200, R"({"status":"ok","data_id":"D1","presenter_id":"alice","current_status":"wait"})");
    }
    return testhttp::Reply::Text(404, "unknown");
}

std::string envelope(const std::string& type, const std::string& payload) {
    return R"({"type":")" + type + R"(","payload":)" + payload + "}";
}

class ModulePeers : public ::testing::Test {
protected:
    void Start(HubSettings hub) {
        config::ResetForTest();
        auto [s, err] = testing::TestServer::Start(
            {.hub = hub,
             .config = {{"vodeCGIURL", backEnd.URL("/cgi")}, {"nodeWebhookURL", backEnd.URL("/webhook")}},
             .prepare = [this](IntegratedServer& srv) {
                 // Counts the disconnects that reach the modules.
                 srv.hub.selectHandlers = [this, &srv](const Session& session) {
                     Handlers h = srv.HandlersFor(session);
                     h.onDisconnect = [this, inner = h.onDisconnect](SessionPtr s) {
                         disconnects++;
                         return inner(std::move(s));
                     };
                     return h;
                 };
             }});
        ASSERT_FALSE(err) << err.Text();
        server = std::move(s);
    }
    void TearDown() override {
        clients.clear();
        backEnd.Stop();
        if (!server) return;
        // Let the registries empty before the server goes.
        auto& vode = server->Server().smartviewerDataset;
        auto& signalling = server->Server().webmeetingDataset;
        for (int i = 0; i < 300; ++i) {
            {
                std::shared_lock a(vode.Mutex), b(signalling.Mutex);
                if (vode.Connections.empty() && vode.Meetings.empty() && signalling.Connections.empty()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        server->Stop();
    }

    WsClient& open(testing::ClientOptions o = {}) {
        auto [ws, err] = WsClient::Connect(server->Port(), std::move(o));
        EXPECT_FALSE(err) << err.Text();
        clients.push_back(std::move(ws));
        return *clients.back();
    }
    static std::string next(WsClient& ws) {
        Received r = ws.Receive(5s);
        EXPECT_EQ(r.kind, Kind::Text) << r.data;
        return r.data;
    }
    static void sendAuth(WsClient& ws, const std::string& user) {
        ASSERT_FALSE(ws.SendText(envelope("SEND_AUTH_INFO", R"({"sessionId":"sid-)" + user + R"(","token":"t"})")));
    }
    // Logs in and enters meeting M1.
    WsClient& member(const std::string& user, int receiveBufferBytes = 0) {
        WsClient& ws = open({.receiveBufferBytes = receiveBufferBytes});
        sendAuth(ws, user);
        EXPECT_EQ(next(ws), R"({"type":"RECEIVE_AUTH_INFO"})");
        sendJoin(ws, "M1");
        EXPECT_EQ(next(ws), R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})");
        return ws;
    }
    static void sendJoin(WsClient& ws, const std::string& meeting) {
        ASSERT_FALSE(ws.SendText(envelope("DocumentViewer/Meeting/SEND_MEETING_INFO",
                                          R"({"module":"vw","id":")" + meeting + R"("})")));
    }
    // Waits until a request was abandoned and a disconnect came since `abandoned`
    // and `disconnectsBefore`, and every registry is empty.
    void expectRequestAndSessionEnded(uint64_t abandoned, int disconnectsBefore) {
        auto deadline = Clock::now() + 5s;
        while ((backEnd.Abandoned() == abandoned || disconnects == disconnectsBefore || !registriesEmpty()) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(backEnd.Abandoned(), abandoned + 1);
        EXPECT_EQ(disconnects, disconnectsBefore + 1);
        EXPECT_TRUE(registriesEmpty());
        EXPECT_EQ(server->Server().hub.Len(), 0u);
    }
    bool registriesEmpty() {
        auto& vode = server->Server().smartviewerDataset;
        std::shared_lock lock(vode.Mutex);
        return vode.Connections.empty() && vode.Meetings.empty();
    }

    testhttp::TestServer backEnd{suite};
    std::unique_ptr<testing::TestServer> server;
    std::vector<std::unique_ptr<WsClient>> clients;
    std::atomic<int> disconnects{0};
};

TEST_F(ModulePeers, BackEndThatNeverAnswersHoldsOnlyTheConnectionWaitingForIt) {
    Start(HubSettings{});
    WsClient& stuck = open();
    sendAuth(stuck, "stuck");
    ASSERT_EQ(backEnd.WaitForRequests(1).size(), 1u);

    // Meanwhile another /vode login, a /signaling connect (through the same back end) and an /api push.
    member("alice");
    WsClient& browser = open({.path = "/signaling", .protocols = {"echo-protocol"}});
    browser.SendText(R"({"action":"connect","connect_id":"r1","user_id":"carol","role":"chair","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
    std::vector<std::string> got = {next(browser), next(browser)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[1].substr(0, 41), R"({"type":"receive_push","data":{"SID_USER")") << got[1];
    EXPECT_EQ(got[0], R"({"data":{"Resolution":"","FrameRate":""},"result":"ok","type":"connect"})");
    // {"connect_id":"r1","data":{"n":1}}, form-encoded
    auto [reply, err] = testing::HttpExchange(server->Port(), "POST", "/api", {{"x-zuziv-target", "PushMeeting"}},
                                              "%7B%22connect_id%22%3A%22r1%22%2C%22data%22%3A%7B%22n%22%3A1%7D%7D");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"result":"ok"})");
    EXPECT_EQ(next(browser), R"({"type":"receive_push","data":{"n":1}})");

    // The waiting connection still waits; once the back end goes, its answer comes.
    EXPECT_EQ(stuck.Receive(300ms).kind, Kind::Timeout);
    EXPECT_EQ(disconnects, 0);
    backEnd.Stop();
    EXPECT_EQ(next(stuck), R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_ERROR"}})");
    EXPECT_EQ(stuck.Receive(5s).kind, Kind::Closed);
}

// A connection that has not identified itself ends when its wait ends, unless
// its identification is at the back end; a refused identification ends it after
// the reply.
TEST_F(ModulePeers, UnidentifiedConnectionsEndWhenTheWaitEndsOrTheBackEndRefuses) {
    HubSettings hub = testing::ShortHubSettings();
    hub.identificationWait = 300ms;
    Start(hub);
    struct Case {
        std::string name;
        std::string path;
        std::string protocol;
        std::string message;
        std::vector<std::string> replies;  // then the close
    };
    const std::vector<Case> cases = {
        {"assistant connect without ids", "/gpt-collaboration", "gpt-collaboration-protocol", R"({"action":"connect"})",
         {R"({"message":"user_id not found in sent data.","status":"ng"})", "AUTH_TIMEOUT"}},
        {"assistant connect not confirmed", "/gpt-collaboration", "gpt-collaboration-protocol",
         R"({"action":"connect","user_id":"u1","session_id":"s1"})", {R"({"status":"ng"})"}},
        {"signalling connect refused by the webhook", "/signaling", "echo-protocol",
         R"({"action":"connect","connect_id":"refused","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})",
         {R"({"reason":"FULL","result":"ng","type":"connect"})"}},
        {"signalling connect without connect id", "/signaling", "echo-protocol", R"({"action":"connect"})",
         {R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})", "AUTH_TIMEOUT"}},
        {"vode silent", "/vode", "", "",
         {R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_TIMEOUT"}})"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::ClientOptions options{.path = tc.path};
        if (!tc.protocol.empty()) options.protocols = {tc.protocol};
        WsClient& ws = open(std::move(options));
        if (!tc.message.empty()) {
            ASSERT_FALSE(ws.SendText(tc.message));
        }
        for (const auto& reply : tc.replies) EXPECT_EQ(next(ws), reply);
        Received end = ws.Receive(5s);
        EXPECT_EQ(end.kind, Kind::Closed) << end.data;
    }
}

TEST_F(ModulePeers, ConnectionCutOffWhileItsHandlerAwaitsTheBackEndEndsTheRequest) {
    Start(testing::ShortHubSettings());
    struct Case {
        std::string name;
        std::string user;
        std::string meeting;  // empty: the login is what waits
    };
    for (const Case& tc : std::vector<Case>{{"login", "stuck", ""}, {"meeting join", "bob", "Mstuck"}}) {
        SCOPED_TRACE(tc.name);
        int before = disconnects;
        uint64_t abandoned = backEnd.Abandoned();
        size_t requests = backEnd.Requests().size();
        WsClient& ws = open();
        sendAuth(ws, tc.user);
        if (!tc.meeting.empty()) {
            ASSERT_EQ(next(ws), R"({"type":"RECEIVE_AUTH_INFO"})");
            sendJoin(ws, tc.meeting);
            ++requests;
        }
        ASSERT_EQ(backEnd.WaitForRequests(requests + 1).size(), requests + 1);
        // The client reads nothing, so it answers no ping: the pong deadline
        // closes the connection, and that ends the request and the session.
        expectRequestAndSessionEnded(abandoned, before);
        Received r = ws.Receive(2s);
        EXPECT_TRUE(r.kind == Kind::Closed || r.kind == Kind::Error) << r.data;
    }
}

TEST_F(ModulePeers, ClientIsHeardWhileItsLoginAwaitsTheBackEnd) {
    Start(testing::ShortHubSettings());
    WsClient& ws = open();
    sendAuth(ws, "slow");
    // The answer takes several pong deadlines; the client reads meanwhile (and so
    // answers the pings), which keeps the connection.
    EXPECT_EQ(next(ws), R"({"type":"RECEIVE_AUTH_INFO"})");
    EXPECT_EQ(disconnects, 0);
    sendJoin(ws, "M1");
    EXPECT_EQ(next(ws), R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})");
}

TEST_F(ModulePeers, ClientLeavingWhileItsLoginAwaitsTheBackEndEndsTheRequestAtOnce) {
    Start(HubSettings{});  // the pong deadline out of reach: only the departure can end it
    for (const bool closeFrame : {true, false}) {
        SCOPED_TRACE(closeFrame ? "close frame" : "connection dropped");
        int before = disconnects;
        uint64_t abandoned = backEnd.Abandoned();
        size_t requests = backEnd.Requests().size();
        WsClient& ws = open();
        sendAuth(ws, "stuck");
        ASSERT_EQ(backEnd.WaitForRequests(requests + 1).size(), requests + 1);
        if (closeFrame) {
            Received r = ws.Close(1000, 5s);
            EXPECT_EQ(r.kind, Kind::Closed) << r.data;
            EXPECT_EQ(r.closeCode, 1000);
        } else {
            clients.pop_back();
        }
        expectRequestAndSessionEnded(abandoned, before);
    }
}

}  // namespace
}  // namespace brindle::integratedServer
