// Runs the real brindle binary through its start-up sequence.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <regex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brindle/cmd/brindle/testing/installation.hpp"
#include "brindle/internal/common/testing/testCerts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::Install;
using brindle::testing::Outcome;
using brindle::testing::slurp;
using brindle::testing::waitFor;

TEST(Cli, VersionTouchesNothing) {
    Install in;
    Outcome o = in.run({"-v"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Version: 1.0.1.0\n");
    EXPECT_FALSE(fs::exists(in.root() / "bin" / "log"));
}

TEST(Cli, UndefinedOptionPrintsSummaryAndExitsTwo) {
    Install in;
    Outcome o = in.run({"-x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("flag provided but not defined: -x"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Path to the configuration file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find((in.root() / "data" / "redudev.conf").string()), std::string::npos) << o.err;
}

TEST(Cli, InvalidSuffixEndsWithStatusOne) {
    Install in;
    Outcome o = in.run({"install", "a/b"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("The suffix of the service name has been specified."), std::string::npos);
    EXPECT_NE(o.err.find("can be used as suffixes for service names."), std::string::npos);
}

TEST(Cli, MissingConfigurationRunsOnDefaultsWithLogsBesideTheExecutable) {
    Install in;
    fs::path logDir = in.root() / "bin" / "log";
    Outcome o = in.run({}, logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("redudev.conf"), std::string::npos) << o.out;
    EXPECT_NE(slurp(logDir / "error.log").find((in.root() / "data" / "redudev.conf").string()), std::string::npos);
    std::string info = slurp(logDir / "redudev.log");
    EXPECT_NE(info.find("] Starting server.\n"), std::string::npos);
    EXPECT_NE(info.find("          nodeWebhookURL: http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi\n"),
              std::string::npos);
    EXPECT_NE(info.find("              vodeCGIURL: http://localhost/cgi-bin/tvxa/tvxarsvwr.cgi\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(logDir / "debug.log"));
}

TEST(Cli, ConfigurationEntryMasksPasswords) {
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\nnodeBasicUser=alice\nnodeBasicPassword=s3cret-basic\n"
                   "nodeNTLMPassword=s3cret-ntlm\ngptProxyServerAuthPassword=\n");
    Outcome o = in.run({}, logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    std::string info = slurp(logDir / "redudev.log");
    auto start = info.find("] \n----------------");
    ASSERT_NE(start, std::string::npos) << info;
    std::string entry = info.substr(start + 2, info.find("\t\n", start) + 2 - start - 2);
    EXPECT_EQ(entry,
              "\n---------------- Configuration ----------------\n"
              "                  redudevURL: \n"
              "                    nodePort: 0\n"
              "              nodeAllowHosts: localhost\n"
              "                 nodeSSLCert: \n"
              "                   nodeSSLCa: \n"
              "                  nodeSSLKey: \n"
              "               nodeBasicUser: alice\n"
              "           nodeBasicPassword: ***\n"
              "                nodeNTLMUser: \n"
              "            nodeNTLMPassword: ***\n"
              "              nodeWebhookURL: http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi\n"
              "                  vodeCGIURL: http://localhost/cgi-bin/tvxa/tvxarsvwr.cgi\n"
              "              gptHTTPTimeout: 60\n"
              "        gptHTTPMaxConnection: \n"
              "          gptProxyServerName: \n"
              "          gptProxyServerPort: \n"
              "      gptProxyServerAuthUser: \n"
              "  gptProxyServerAuthPassword: \n"
              "-----------------------------------------------\n"
              "\t\n");
    for (const auto& f : fs::directory_iterator(logDir)) {
        EXPECT_EQ(slurp(f.path()).find("s3cret"), std::string::npos) << f.path();
    }
}

TEST(Cli, DebugModeOpensTheDebugLog) {
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n");
    // An option before a verb makes it a positional argument: the server runs.
    Outcome o = in.run({"-c", (in.root() / "data" / "redudev.conf").string(), "install", "debug"},
                       logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("The program was started in debug mode. The debug log will be output to \"debug.log\".\n"),
              std::string::npos);
    std::string debug = slurp(logDir / "debug.log");
    EXPECT_NE(debug.find("] Start logging.\n"), std::string::npos) << debug;
}

TEST(Cli, BadRotationSettingStopsStartUp) {
    Install in;
    in.writeConfig("LogDir=" + (in.root() / "logs").string() + "\nLogRotateTime=25:00:00\n");
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "invalid rotation time\ninvalid rotation time\n");
}

TEST(Cli, UnreadableConfigurationStopsStartUp) {
    Install in;
    fs::create_directories(in.root() / "data" / "redudev.conf");  // a directory cannot be read as a file
    fs::path logDir = in.root() / "bin" / "log";
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(slurp(logDir / "error.log").empty());
    EXPECT_FALSE(fs::exists(logDir / "redudev.log"));
}

// Connects to the loopback port; -1 when the connection fails.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Started with the common default soft limit of 1,024 open files and a higher
// hard limit, the server raises its soft limit and holds thousands of connections.
TEST(Cli, RaisesTheSoftDescriptorLimitAndHoldsFiveThousandConnections) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 12'000) GTEST_SKIP() << "hard limit " << own.rlim_max;
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n");

    rlimit small = own;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);  // inherited by the server
    std::vector<int> clients;
    size_t held = 0;
    std::string answer;
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t pid) {
        setrlimit(RLIMIT_NOFILE, &own);
        std::smatch m;
        std::string info = slurp(logDir / "redudev.log");
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(listening on \S+:(\d+) \(plain\))"))) << info;
        auto port = static_cast<uint16_t>(std::stoi(m[1]));
        for (int i = 0; i < 5000; ++i) {
            int fd = connectTo(port);
            if (fd < 0) break;
            clients.push_back(fd);
        }
        // Accepted connections are descriptors of the server's.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((held = openDescriptors(pid)) < 5000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        int fd = connectTo(port);
        std::string request = "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (fd >= 0 && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) answer.assign(buf, static_cast<size_t>(n));
        }
        if (fd >= 0) ::close(fd);
    });
    setrlimit(RLIMIT_NOFILE, &own);
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(clients.size(), 5000u);
    EXPECT_GE(held, 5000u);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
    std::string info = slurp(logDir / "redudev.log");
    EXPECT_NE(info.find(fmt::format("] open files limit: soft [{}] hard [{}] (soft raised from [1024])\n",
                                    own.rlim_max, own.rlim_max)),
              std::string::npos)
        << info;
}

// What ends start-up, and what start-up would silently ignore, reaches the
// standard error stream (the exit status stays 0).
TEST(Cli, FatalErrorsAndIgnoredSettingsReachStandardError) {
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nPortRange=5000\nnodeport=3001\nnodeSSLCert=/c.pem\n");
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.err.find("PortRange=(start port), (end port)\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("warning: redudev.conf line 3: unknown key [nodeport] is ignored (did you mean [nodePort]?)\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("warning: nodeSSLCert is set without nodeSSLKey"), std::string::npos) << o.err;
    EXPECT_NE(slurp(logDir / "error.log").find("unknown key [nodeport]"), std::string::npos);

    Install missing;
    Outcome m = missing.run({}, missing.root() / "bin" / "log" / "redudev.log", "open files limit");
    EXPECT_NE(m.err.find("warning: configuration file [" + (missing.root() / "data" / "redudev.conf").string() +
                         "] not found: running on the built-in defaults\n"),
              std::string::npos)
        << m.err;
}

// The issuer of the certificate that a TLS server on the loopback port presents.
std::string presentedIssuer(uint16_t port) {
    int fd = connectTo(port);
    if (fd < 0) return "no connection";
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string issuer = "no handshake";
    if (SSL_connect(ssl) == 1) {
        if (X509* cert = SSL_get1_peer_certificate(ssl)) {
            char name[256];
            X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
            issuer = name;
            X509_free(cert);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return issuer;
}

// SIGHUP takes the certificate and key from their files again; a pair that does
// not load leaves the one in use; the process goes on either way.
TEST(Cli, HangUpReloadsTheCertificateAndNeverEndsTheServer) {
    Install in;
    auto [pki, err] = brindle::common::testing::MakeTestPKI(in.root() / "pki");
    ASSERT_FALSE(err) << err.Text();
    fs::path cert = in.root() / "data" / "cert.pem", key = in.root() / "data" / "key.pem";
    auto install = [&](const std::string& c, const std::string& k) {
        fs::copy_file(c, cert, fs::copy_options::overwrite_existing);
        fs::copy_file(k, key, fs::copy_options::overwrite_existing);
    };
    install(pki.serverCert, pki.serverKey);
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\nnodeSSLCert=" + cert.string() +
                   "\nnodeSSLKey=" + key.string() + "\n");
    std::string first, second, afterBadPair;
    bool alive = false;
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t pid) {
        std::smatch m;
        std::string info = slurp(logDir / "redudev.log");
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(listening on \S+:(\d+) \(TLS\))"))) << info;
        auto port = static_cast<uint16_t>(std::stoi(m[1]));
        first = presentedIssuer(port);

        install(pki.otherServerCert, pki.otherServerKey);
        kill(pid, SIGHUP);
        ASSERT_TRUE(waitFor(logDir / "redudev.log", "] TLS certificate and key reloaded: new connections use them\n"));
        second = presentedIssuer(port);

        install(pki.serverCert, pki.otherServerKey);  // a key of another certificate
        kill(pid, SIGHUP);
        ASSERT_TRUE(waitFor(logDir / "error.log", "] TLS not reloaded, the certificate in use stays: "));
        afterBadPair = presentedIssuer(port);
        int status = 0;
        alive = waitpid(pid, &status, WNOHANG) == 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(alive);
    EXPECT_NE(first.find("CN=Brindle Test CA"), std::string::npos) << first;
    EXPECT_NE(second.find("CN=Brindle Other CA"), std::string::npos) << second;
    EXPECT_EQ(afterBadPair, second);
    std::string info = slurp(logDir / "redudev.log");
    size_t hangUps = 0;
    for (size_t at = info.find("] SIGHUP received"); at != std::string::npos; at = info.find("] SIGHUP received", at + 1)) {
        ++hangUps;
    }
    EXPECT_EQ(hangUps, 2u) << info;
}

// Pinned to two CPUs, the server serves on two io threads; the setting overrides that.
TEST(Cli, IoThreadsFollowTheCpuAffinityUnlessSet) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    if (!CPU_ISSET(0, &own) || !CPU_ISSET(1, &own)) GTEST_SKIP() << "CPUs 0 and 1 are not ours";
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    struct Case {
        std::string settings;
        std::string line;
    } cases[] = {
        {"", fmt::format("] io threads: 2 (CPU affinity allows 2 of {} CPUs)\n", online)},
        {"ioThreads=3\n", "] io threads: 3 (set by ioThreads)\n"},
    };
    for (const auto& c : cases) {
        Install in;
        in.setLauncher({"taskset", "-c", "0,1"});
        fs::path logDir = in.root() / "logs";
        in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n" + c.settings);
        Outcome o = in.run({}, logDir / "redudev.log", "listening on ");
        EXPECT_EQ(o.status, 0) << o.err;
        std::string info = slurp(logDir / "redudev.log");
        EXPECT_NE(info.find(c.line), std::string::npos) << info;
    }
}

// -t runs start-up's checks of the configuration, names the key of each problem,
// and starts nothing.
TEST(Cli, CheckOnlyNamesEachProblemAndStartsNothing) {
    struct Case {
        std::string settings;
        std::string iceservers;  // iceservers.conf beside the file; empty: none
        int status;
        std::string expected;  // a line of standard output
    } cases[] = {
        {"nodePort=3001\nshutdownGraceSeconds=30\nioThreads=0\n", "", 0, "configuration {conf}: OK"},
        {"shutdownGraceSeconds=-1\n", "", 1, "shutdownGraceSeconds: shutdownGraceSeconds in redudev.conf is invalid value"},
        {"shutdownGraceSeconds=1.5\n", "", 1, "shutdownGraceSeconds: parsing \"1.5\": invalid syntax"},
        {"ioThreads=-2\n", "", 1, "ioThreads: ioThreads in redudev.conf is invalid value"},
        {"wsMessagesPerSecond=0\n", "", 0, "configuration {conf}: OK"},
        {"wsMessagesPerSecond=-1\n", "", 1, "wsMessagesPerSecond: wsMessagesPerSecond in redudev.conf is invalid value"},
        {"PortRange=5000\n", "", 1, "PortRange: the port range s"},
        {"LogRotateTime=25:00:00\n", "", 1, "LogRotateTime: invalid rotation time"},
        {"FileRetentionPeriod=ten\n", "", 1, "FileRetentionPeriod: "},
        {"nodeSSLCert={root}/none.pem\nnodeSSLKey={root}/none.key\n", "", 1, "nodeSSLCert/nodeSSLKey/nodeSSLCa: "},
        {"nodeSSLCert={root}/none.pem\n", "", 1,
         "nodeSSLCert/nodeSSLKey: nodeSSLCert is set without nodeSSLKey: serving plain HTTP and WebSocket, not TLS"},
        {"gptHTTPTimeout=0\n", "", 1, "gpt*: "},
        {"clusterRedisURL=rediss://127.0.0.1:6379\n", "", 1,
         "cluster: clusterRedisURL: rediss:// (TLS) is not supported by this build's Redis client"},
        {"clusterRedisURL=redis://127.0.0.1:6379\nclusterNodeId=a/b\n", "", 1, "cluster: clusterNodeId: "},
        {"clusterRedisURL=redis://127.0.0.1:6379/0\nclusterNodeId=node-1\n", "", 0, "configuration {conf}: OK"},
        {"clusterRedisURL=redis://127.0.0.1:6379\nclusterHeartbeatSeconds=2\nclusterHeartbeatTTLSeconds=6\n"
         "clusterMeetingKeepSeconds=30\n",
         "", 0, "configuration {conf}: OK"},
        {"clusterRedisURL=redis://127.0.0.1:6379\nclusterHeartbeatTTLSeconds=1\n", "", 1,
         "cluster: clusterHeartbeatTTLSeconds: [1] is not a whole number of seconds from 2 to 600"},
        {"clusterRedisURL=redis://127.0.0.1:6379\nclusterHeartbeatSeconds=3\n", "", 1,
         "cluster: clusterHeartbeatTTLSeconds: [5] is less than twice clusterHeartbeatSeconds [3]"},
        {"iceServerSharedSecret=s\niceServerCredentialTTL=1d\n", "", 1,
         "iceServerCredentialTTL: parsing \"1d\": invalid syntax"},
        {"nodeAllowHosts=localhost,10.0.0.x\n", "", 1, "nodeAllowHosts: 10.0.0.x is not valid IP address."},
        {"nodeport=3001\n", "", 1,
         "{conf}: redudev.conf line 2: unknown key [nodeport] is ignored (did you mean [nodePort]?)"},
        {"nodePort=3001\n", "[{\"urls\":", 1, "iceservers.conf: "},
        {"monitorListen=[::1]:9464\nbackEndSlowWarnSeconds=0\n", "", 0, "configuration {conf}: OK"},
        {"monitorListen=127.0.0.1\n", "", 1,
         "monitorListen: monitorListen [127.0.0.1] has no port: write <IP address>:<port>, e.g. 127.0.0.1:9464"},
        {"monitorListen=host:9464\n", "", 1, "monitorListen: monitorListen [host:9464] has no valid IP address"},
        {"backEndSlowWarnSeconds=-1\n", "", 1, "backEndSlowWarnSeconds: "},
    };
    for (const auto& c : cases) {
        Install in;
        auto fill = [&](std::string text) {
            for (auto [from, to] : {std::pair<std::string, std::string>{"{root}", in.root().string()},
                                    {"{conf}", (in.root() / "data" / "redudev.conf").string()}}) {
                for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
            }
            return text;
        };
        in.writeConfig("LogDir=" + (in.root() / "logs").string() + "\n" + fill(c.settings));
        if (!c.iceservers.empty()) std::ofstream(in.root() / "data" / "iceservers.conf") << c.iceservers;
        Outcome o = in.run({"-t"});
        SCOPED_TRACE(c.settings + "\n" + o.out);
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(("\n" + o.out).find("\n" + fill(c.expected)), std::string::npos);
        if (c.status == 1) {
            EXPECT_NE(o.out.find(": 1 problem\n"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(in.root() / "logs")) << "nothing is started, no log opened";
    }
    // A missing file is a problem too: start-up would run on the defaults.
    Install missing;
    Outcome o = missing.run({"-t", "-c", (missing.root() / "nothing.conf").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find((missing.root() / "nothing.conf").string() + ": open "), std::string::npos) << o.out;
}

}  // namespace
