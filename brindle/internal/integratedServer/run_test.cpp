/*
 * Checks how Run chooses its port, writes it back to the configuration file and fails on bad
 * settings. busyPort holds real sockets so that the port loop meets occupied ports, and fileWrites
 * counts through inotify how often the configuration file was written on the way. RunTest provides
 * a reset configuration and a scratch directory; tests that count writes create the file first,
 * then start the watch, then the server, so that their own write is left out. The other tests
 * cover bind errors, error texts and TLS with and without a CA.
 */
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/http/listener.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A listening socket on all IPv4 interfaces that keeps a port busy.
class busyPort {
public:
    // Port 0 lets the system choose; port() then tells which one it was. A port that is already
    // taken leaves ok() false instead of failing the test, so that threeFreePorts can try
    // elsewhere.
    explicit busyPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~busyPort() { ::close(fd_); }
    bool ok() const { return ok_; }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

private:
    int fd_;
    bool ok_ = false;
};

// Three consecutive ports that are free now, the first two held busy.
struct busyRange {
    // 0 means that no range was found, which callers must check before using the ports.
    uint16_t first = 0;
    std::unique_ptr<busyPort> a, b;
};
// Takes a port chosen by the system and tries the two above it, starting over when either is
// taken. The two sockets in the result keep their ports busy for as long as the caller holds it.
busyRange threeFreePorts() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        busyRange r;
        r.a = std::make_unique<busyPort>(0);
        r.first = r.a->port();
        // Leaves room for the two ports above within 16 bits.
        if (r.first > 65000) continue;
        r.b = std::make_unique<busyPort>(r.first + 1);
        // Only a probe: it is closed when the iteration ends, so the third port is free again for
        // the server under test.
        busyPort third(r.first + 2);
        if (r.b->ok() && third.ok()) return r;
    }
    return {};
}

// Counts the writes to a file as the kernel reports them. Opens are watched too:
// they separate the write events, which the kernel would otherwise merge.
class fileWrites {
public:
    // Non-blocking, so that Take() returns once the queue is empty instead of waiting for another
    // write. The file must already exist, because the watch is set on the file itself and not on
    // its directory.
    explicit fileWrites(const std::filesystem::path& p) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_CLOSE_WRITE) >= 0;
    }
    ~fileWrites() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // The writes completed since the watch began or the last call.
    int Take() {
        int writes = 0;
        // The events are read in place through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buf[4096];
        ssize_t len;
        while ((len = ::read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // Reported when a descriptor opened for writing is closed, so one open, write and
                // close counts once however many write calls it took. Reading the file adds
                // nothing.
                if (ev->mask & IN_CLOSE_WRITE) ++writes;
                // Events vary in size: an optional name of len bytes follows the fixed part and
                // has to be stepped over as well.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return writes;
    }

private:
    int fd_;
    bool ok_ = false;
};

class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        // Process id and test name together keep parallel runs and the tests of one run apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("run_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        confPath_ = dir_ / "redudev.conf";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::filesystem::path confPath_;
};

TEST_F(RunTest, PortRangeSettings) {
    struct Case {
        std::string nodePort, portRange;
        int64_t first, last;
        std::string err;
    };
    // nodePort wins over PortRange, and one that is no number gives port 0. The ends of a range
    // may come in either order and with blanks around them. The limit applies to their difference:
    // 5000,6000 spans 1000 and passes, 5000,6001 spans 1001 and does not.
    for (const Case& tc : std::vector<Case>{
             {"", "", 3001, 3001, ""},
             {"4000", "5000,5001", 4000, 4000, ""},
             {"abc", "", 0, 0, ""},
             {"", "5000,5010", 5000, 5010, ""},
             {"", " 5010 , 5000 ", 5000, 5010, ""},
             {"", "5000,5000", 5000, 5000, ""},
             {"", "5000,6000", 5000, 6000, ""},
             {"", "5000-5010", 0, 0, "the port range specification is wrong. PortRange=(start port), (end port)"},
             {"", "5000,5001,5002", 0, 0, "the port range specification is wrong. PortRange=(start port), (end port)"},
             {"", "5000,abc", 0, 0, "the port range specification is wrong. Specify an integer"},
             {"", "80,2000", 0, 0,
              "the port range specification is wrong. Well-known ports(0-1023) and negative values cannot be "
              "specified"},
             {"", "-5000,2000", 0, 0,
              "the port range specification is wrong. Well-known ports(0-1023) and negative values cannot be "
              "specified"},
             {"", "5000,6001", 0, 0, "the port range specification is wrong. Port ranges above 1000 cannot be specified"},
         }) {
        // Both keys are set in each case, so no reset is needed between cases.
        config::Set("nodePort", tc.nodePort);
        config::Set("PortRange", tc.portRange);
        auto [range, err] = getPortRange();
        EXPECT_EQ(err.Text(), tc.err) << tc.nodePort << " / " << tc.portRange;
        if (tc.err.empty()) {
            EXPECT_EQ(range.first, tc.first) << tc.portRange;
            EXPECT_EQ(range.second, tc.last) << tc.portRange;
        }
    }
}

TEST_F(RunTest, BusyPortsAreSkippedAndTheFileNamesThePortInUse) {
    auto busy = threeFreePorts();
    ASSERT_NE(busy.first, 0);
    // The temporary stream closes the file at the end of this statement, before the watch begins,
    // so this write is not counted.
    std::ofstream(confPath_) << "nodePort=\nredudevURL=http://suite.example:1234/rt # where the suite finds us\n";
    fileWrites writes(confPath_);
    ASSERT_TRUE(writes.ok());
    // The range is given backwards on purpose; Run still tries the ports upwards, from the two
    // busy ones to the free third.
    auto [server, err] = testing::TestServer::Start(
        {.config = {{"nodePort", ""},
                    {"PortRange", fmt::format("{},{}", busy.first + 2, busy.first)},
                    {"redudevURL", "http://suite.example:1234/rt"},
                    {"__configPath", confPath_.string()}}});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(server->Port(), busy.first + 2);
    EXPECT_EQ(writes.Take(), 3);  // once before each port tried
    // The port replaces everything after the last colon of the URL, so 1234/rt goes as a whole,
    // path included. The comment at the end of the line survives, without the blank before it.
    EXPECT_EQ(readFile(confPath_),
              fmt::format("nodePort=\nredudevURL=http://suite.example:{}# where the suite finds us\n", busy.first + 2));
    // Only the file gets the new port. The setting in memory keeps its old value.
    EXPECT_EQ(config::Get("redudevURL"), "http://suite.example:1234/rt");
}

TEST_F(RunTest, EveryPortBusyEndsWithTheLastAddressInUseError) {
    auto busy = threeFreePorts();
    ASSERT_NE(busy.first, 0);
    std::ofstream(confPath_) << "redudevURL=http://suite.example:1\n";
    fileWrites writes(confPath_);
    ASSERT_TRUE(writes.ok());
    auto [server, err] = testing::TestServer::Start(
        {.config = {{"nodePort", ""},
                    {"PortRange", fmt::format("{},{}", busy.first, busy.first + 1)},
                    {"redudevURL", "http://suite.example:1"},
                    {"__configPath", confPath_.string()}}});
    EXPECT_FALSE(server);
    EXPECT_TRUE(isErrorAddressAlreadyInUse(err));
    // Run returns the error of the last port it tried, so the text names the upper end of the
    // range, and the file is left naming that port as well.
    EXPECT_EQ(err.Text(), fmt::format("listen tcp :{}: bind: address already in use", busy.first + 1));
    EXPECT_EQ(writes.Take(), 2);
    EXPECT_EQ(readFile(confPath_), fmt::format("redudevURL=http://suite.example:{}\n", busy.first + 1));
}

// Run writes the port back only when PortRange and redudevURL are both set; here there is no
// range, so the file must stay untouched even though the system picks the port.
TEST_F(RunTest, NodePortIsNotWrittenBackWithoutARange) {
    std::ofstream(confPath_) << "redudevURL=http://suite.example:1\n";
    fileWrites writes(confPath_);
    ASSERT_TRUE(writes.ok());
    auto [server, err] = testing::TestServer::Start(
        {.config = {{"nodePort", "0"}, {"redudevURL", "http://suite.example:1"}, {"__configPath", confPath_.string()}}});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(writes.Take(), 0);
    EXPECT_EQ(readFile(confPath_), "redudevURL=http://suite.example:1\n");
}

// A bind on [::] that fails because the host has no IPv6 is tried again on
// 0.0.0.0; a busy port is reported, so the port loop moves on.
TEST_F(RunTest, OnlyAMissingIPv6MakesTheListenerTryIPv4) {
    for (auto [bindErrno, retry] : std::vector<std::pair<int, bool>>{
             {EADDRNOTAVAIL, true},
             {EAFNOSUPPORT, true},
             {EADDRINUSE, false},
             {EACCES, false},
             {EINVAL, false},
         }) {
        EXPECT_EQ(RetryBindOnIPv4(bindErrno), retry) << std::strerror(bindErrno);
    }
}

TEST_F(RunTest, BadSettingsEndRunWithTheirText) {
    auto pki = common::testing::MakeTestPKI(dir_ / "pki");
    ASSERT_FALSE(pki.err) << pki.err.Text();
    // A file that can be read but holds no certificate, to tell a bad CA file from a missing one.
    std::ofstream(dir_ / "empty-ca.pem") << "no certificate here\n";
    struct Case {
        std::map<std::string, std::string> conf;
        std::string err;  // the start of the error text
    };
    // nodePort is emptied wherever PortRange is under test, because getPortRange looks at the
    // range only then. The case with the missing directory fails while writing the file, before a
    // port is tried. 70000 has to be refused before the conversion to 16 bits, which would turn it
    // into 4464.
    for (const Case& tc : std::vector<Case>{
             {{{"PortRange", "5000-5001"}, {"nodePort", ""}},
              "the port range specification is wrong. PortRange=(start port), (end port)"},
             {{{"nodeSSLCert", (dir_ / "missing.pem").string()}, {"nodeSSLKey", pki.value.serverKey}},
              "nodeSSLCert: open " + (dir_ / "missing.pem").string() + ": No such file or directory"},
             {{{"nodeSSLCert", pki.value.serverCert},
               {"nodeSSLKey", pki.value.serverKey},
               {"nodeSSLCa", (dir_ / "empty-ca.pem").string()}},
              "failed to append CA"},
             {{{"PortRange", "5000,5001"},
               {"nodePort", ""},
               {"redudevURL", "http://x:1"},
               {"__configPath", (dir_ / "no-such-dir" / "redudev.conf").string()}},
              "configuration file update error during automatic port assignment.\nerror: "},
             {{{"nodePort", "70000"}}, "listen tcp: address 70000: invalid port"},
         }) {
        config::ResetForTest();
        auto [server, err] = testing::TestServer::Start({.config = tc.conf});
        EXPECT_FALSE(server);
        ASSERT_TRUE(err);
        // Compares only the beginning, since the file error goes on with a cause that the table
        // leaves out.
        EXPECT_EQ(err.Text().substr(0, tc.err.size()), tc.err) << err.Text();
    }
}

// Runs the same checks with and without nodeSSLCa: the listener serves alike in both modes, and
// the clients, which present no certificate, must be accepted even when a CA is configured.
TEST_F(RunTest, TLSListenerInBothModes) {
    auto [pki, perr] = common::testing::MakeTestPKI(dir_ / "pki");
    ASSERT_FALSE(perr) << perr.Text();
    for (bool withCA : {false, true}) {
        config::ResetForTest();
        std::map<std::string, std::string> conf = {{"nodeSSLCert", pki.serverCert}, {"nodeSSLKey", pki.serverKey}};
        if (withCA) conf["nodeSSLCa"] = pki.caCert;
        auto [server, err] = testing::TestServer::Start({.config = conf});
        ASSERT_FALSE(err) << err.Text();
        // The path matches no route, so the 404 text shows that the request passed through TLS and
        // reached the server's own fallback handler.
        auto [reply, herr] = testing::HttpExchange(server->Port(), "GET", "/nothing", {}, {}, pki.caCert);
        ASSERT_FALSE(herr) << herr.Text();
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "404 NotFound");
        // A WebSocket upgrade goes through the same TLS port, and the chosen subprotocol must come
        // back in the response.
        auto [ws, werr] = testing::WsClient::Connect(
            server->Port(), {.path = "/signaling", .protocols = {"echo-protocol"}, .caFile = pki.caCert});
        ASSERT_FALSE(werr) << werr.Text();
        EXPECT_EQ(ws->ResponseHeader("Sec-WebSocket-Protocol"), "echo-protocol");
        // A client that trusts another CA refuses the server.
        auto [other, oerr] = testing::HttpExchange(server->Port(), "GET", "/nothing", {}, {}, pki.otherCaCert);
        EXPECT_TRUE(oerr);
    }
}

}  // namespace
}  // namespace brindle::integratedServer
