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
#include <sys/stat.h>
#include <pwd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// The absent bin/log is the proof that -v ends before logging is set up: a run without a
// configuration file would create that directory.
TEST(Cli, VersionTouchesNothing) {
    Install in;
    Outcome o = in.run({"-v"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Version: 1.0.1.0\n");
    EXPECT_FALSE(fs::exists(in.root() / "bin" / "log"));
}

// The summary goes to standard error and shows the default configuration path of this very
// installation, under data/ beside bin/, so the path must follow from where the program is
// installed.
TEST(Cli, UndefinedOptionPrintsSummaryAndExitsTwo) {
    Install in;
    Outcome o = in.run({"-x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("flag provided but not defined: -x"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Path to the configuration file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find((in.root() / "data" / "redudev.conf").string()), std::string::npos) << o.err;
}

TEST(Cli, HelpListsTheOptionsTheControlVerbsAndDebug) {
    Install in;
    // Help that was asked for ends with status 0 but is still written to standard error, which is
    // why the texts are looked up in o.err.
    Outcome o = in.run({"--help"});
    EXPECT_EQ(o.status, 0);
    // The tabs and leading blanks belong to the searched texts: they match an option's or verb's
    // own entry in the list, not a mention of the word in a sentence.
    for (const char* text : {"-c string", "-t\t", "-u string", "-v\t", "  debug\t", "  install [SUFFIX]\t",
                             "  uninstall [SUFFIX]\t", "  start, stop, restart\t", "\"tvxa\""}) {
        EXPECT_NE(o.err.find(text), std::string::npos) << text << "\n" << o.err;
    }
}

TEST(Cli, InvalidSuffixEndsWithStatusOne) {
    Install in;
    // The slash is what makes the suffix invalid. The two halves of the message are sought
    // separately, so the text between them is left open.
    Outcome o = in.run({"install", "a/b"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("The suffix of the service name has been specified."), std::string::npos);
    EXPECT_NE(o.err.find("can be used as suffixes for service names."), std::string::npos);
}

TEST(Cli, MissingConfigurationRunsOnDefaultsWithLogsBesideTheExecutable) {
    Install in;
    fs::path logDir = in.root() / "bin" / "log";
    // A tab and a line feed close the configuration entry, as the exact text in
    // ConfigurationEntryMasksPasswords shows. Awaiting them means that the entry has been written
    // in full before its lines are looked up.
    Outcome o = in.run({}, logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("redudev.conf"), std::string::npos) << o.out;
    EXPECT_NE(slurp(logDir / "error.log").find((in.root() / "data" / "redudev.conf").string()), std::string::npos);
    std::string info = slurp(logDir / "redudev.log");
    EXPECT_NE(info.find("] Starting server.\n"), std::string::npos);
    // The blanks before the key are part of the format: keys are right-aligned so that their
    // colons stand in one column.
    EXPECT_NE(info.find("          nodeWebhookURL: http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi\n"),
              std::string::npos);
    EXPECT_NE(info.find("              vodeCGIURL: http://localhost/cgi-bin/tvxa/tvxarsvwr.cgi\n"), std::string::npos);
    // debug.log belongs to debug mode alone; an ordinary run must not even create it.
    EXPECT_FALSE(fs::exists(logDir / "debug.log"));
}

TEST(Cli, ConfigurationEntryMasksPasswords) {
    Install in;
    fs::path logDir = in.root() / "logs";
    // Each secret starts with "s3cret", so one search at the end of the test finds a leak of any
    // of them. gptProxyServerAuthPassword is set but empty: it has to show as blank, not as ***,
    // so that the log still tells an empty password from a masked one.
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\nnodeBasicUser=alice\nnodeBasicPassword=s3cret-basic\n"
                   "nodeNTLMPassword=s3cret-ntlm\ngptProxyServerAuthPassword=\niceServerSharedSecret=s3cret-turn\n"
                   "iceServerCredential=s3cret-cred\nshutdownGraceSeconds=5\n");
    Outcome o = in.run({}, logDir / "redudev.log", "\t\n");
    EXPECT_EQ(o.status, 0);
    std::string info = slurp(logDir / "redudev.log");
    auto start = info.find("] \n----------------");
    ASSERT_NE(start, std::string::npos) << info;
    // Cuts out one entry: start + 2 skips the "] " that ends the line's prefix, and the + 2 after
    // find takes in the closing tab and line feed. The comparison below therefore covers the entry
    // to its last character, including the order of the keys.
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
    // The server's further settings follow in an entry of their own: those set,
    // by the file or by default, secrets masked.
    auto further = info.find("] \n---------------- Further settings");
    ASSERT_NE(further, std::string::npos) << info;
    // The same cut as above, applied to the second entry. Its lines are checked singly, so a new
    // setting with a default does not break the test.
    std::string rest = info.substr(further + 2, info.find("\t\n", further) + 2 - further - 2);
    for (const char* line : {"         iceServerCredential: ***\n", "       iceServerSharedSecret: ***\n",
                             "        shutdownGraceSeconds: 5\n", "         wsMessagesPerSecond: 1000\n"}) {
        EXPECT_NE(rest.find(line), std::string::npos) << line << rest;
    }
    // clusterRedisURL is neither in the file nor given a default, and an unset setting must not be
    // listed.
    EXPECT_EQ(rest.find("clusterRedisURL"), std::string::npos) << rest;
    // Looks through every log in the directory, since a secret could also slip into a log other
    // than redudev.log.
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
    // The word "debug" takes effect although another word stands before it; the notice appears on
    // standard output, while the log lines go to debug.log in the configured directory.
    EXPECT_NE(o.out.find("The program was started in debug mode. The debug log will be output to \"debug.log\".\n"),
              std::string::npos);
    std::string debug = slurp(logDir / "debug.log");
    EXPECT_NE(debug.find("] Start logging.\n"), std::string::npos) << debug;
}

TEST(Cli, BadRotationSettingStopsStartUp) {
    Install in;
    // Hour 25 is out of range. The outputs below are compared whole, so they also fix how often
    // the message appears: twice on standard output and once, with the program's name, on standard
    // error.
    in.writeConfig("LogDir=" + (in.root() / "logs").string() + "\nLogRotateTime=25:00:00\n");
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "invalid rotation time\ninvalid rotation time\n");
    EXPECT_EQ(o.err, "brindle: invalid rotation time\n");
}

TEST(Cli, UnreadableConfigurationStopsStartUp) {
    Install in;
    fs::create_directories(in.root() / "data" / "redudev.conf");  // a directory cannot be read as a file
    fs::path logDir = in.root() / "bin" / "log";
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 1);
    // The directory in the configuration's place could name no LogDir, so the error lands in the
    // default bin/log. The absence of redudev.log shows that start-up stopped before it opened its
    // ordinary log.
    EXPECT_FALSE(slurp(logDir / "error.log").empty());
    EXPECT_FALSE(fs::exists(logDir / "redudev.log"));
}

// Connects to the loopback port; -1 when the connection fails.
int connectTo(uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of programs that the test starts later; otherwise a
    // child could hold the connection open after the test has closed it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    // A socket that failed to connect is closed here, so the caller owns a descriptor only when
    // the result is 0 or more.
    if (fd >= 0) ::close(fd);
    return -1;
}

// The start of the server's answer to a request for a path that no route has;
// empty when none came (within 10 s).
std::string answerToNowhere(uint16_t port) {
    int fd = connectTo(port);
    if (fd < 0) return {};
    // "Connection: close" asks the server to end the connection after its answer, so none is left
    // over from the probe.
    std::string request = "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Bounds the wait in read below: a server that accepts but never answers yields an empty
    // string after 10 s instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[256];
        // One read is enough for the callers, which compare just the beginning of the status line.
        // A timeout, an error or a closed connection gives n <= 0 and leaves the answer empty.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) answer.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Counts the entries of /proc/<pid>/fd; the directory iterator leaves out "." and ".." by itself.
// When the directory cannot be opened, because the process has ended for instance, the result is
// 0.
size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    // Both the constructor and increment report through ec instead of throwing, so a process that
    // ends during the walk gives the count reached so far.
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
    // The hard limit binds both sides, as the test process itself has to hold 5,000 client sockets
    // while the server holds their other ends. Where the machine allows less, the test is skipped
    // rather than failed.
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 12'000) GTEST_SKIP() << "hard limit " << own.rlim_max;
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n");

    rlimit small = own;
    // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged
    // process could not raise it again, and it is the value the server is expected to climb to.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);  // inherited by the server
    std::vector<int> clients;
    size_t held = 0;
    std::string answer;
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t pid) {
        // The server has its own copy of the limits by now, so the test takes its former soft
        // limit back; with 1,024 it could not open 5,000 sockets itself.
        setrlimit(RLIMIT_NOFILE, &own);
        std::smatch m;
        std::string info = slurp(logDir / "redudev.log");
        // The configuration asks for port 0, so the real port is known only from the log.
        // "(plain)" in the pattern also asserts that the server speaks without TLS here.
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(listening on \S+:(\d+) \(plain\))"))) << info;
        auto port = static_cast<uint16_t>(std::stoi(m[1]));
        for (int i = 0; i < 5000; ++i) {
            int fd = connectTo(port);
            // Stops at the first failure instead of trying the rest; the size check after the run
            // then shows how far it got.
            if (fd < 0) break;
            clients.push_back(fd);
        }
        // Accepted connections are descriptors of the server's.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // connect succeeds as soon as the kernel has queued the connection, which may be before
        // the server accepts it. The count is therefore polled, for at most 20 s.
        while ((held = openDescriptors(pid)) < 5000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        // One more connection on top of the 5,000: the server must still answer, not just hold
        // what it has.
        answer = answerToNowhere(port);
    });
    // Repeats the restoration for the case that the callback never ran, so that later tests in
    // this process do not inherit the low limit.
    setrlimit(RLIMIT_NOFILE, &own);
    // The clients are closed after run has returned, so the server had to shut down, with status
    // 0, while these connections were still open at the test's end.
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(clients.size(), 5000u);
    // The server also has descriptors for its logs and its listener, so the count is a lower bound
    // and not an exact match.
    EXPECT_GE(held, 5000u);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
    std::string info = slurp(logDir / "redudev.log");
    // After the raise, soft and hard are the same number, hence own.rlim_max twice; 1024 is the
    // soft limit the server was started with.
    EXPECT_NE(info.find(fmt::format("] open files limit: soft [{}] hard [{}] (soft raised from [1024])\n",
                                    own.rlim_max, own.rlim_max)),
              std::string::npos)
        << info;
}

// What ends start-up, and what start-up would silently ignore, reaches the
// standard error stream, once, and a failed start-up ends with status 1.
TEST(Cli, FatalErrorsAndIgnoredSettingsReachStandardError) {
    Install in;
    fs::path logDir = in.root() / "logs";
    // One error and two warnings in a single file: PortRange with one number ends start-up,
    // "nodeport" is misspelt by its case, and nodeSSLCert lacks its key. The warnings must come
    // out although start-up fails.
    in.writeConfig("LogDir=" + logDir.string() + "\nPortRange=5000\nnodeport=3001\nnodeSSLCert=/c.pem\n");
    Outcome o = in.run({});
    EXPECT_EQ(o.status, 1);
    // Equal results of find and rfind mean that the text occurs no more than once. Both would also
    // be equal if it were missing, which the next check rules out.
    EXPECT_EQ(o.err.find("PortRange=(start port)"), o.err.rfind("PortRange=(start port)")) << o.err;
    EXPECT_NE(o.err.find("PortRange=(start port), (end port)\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("warning: redudev.conf line 3: unknown key [nodeport] is ignored (did you mean [nodePort]?)\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("warning: nodeSSLCert is set without nodeSSLKey"), std::string::npos) << o.err;
    EXPECT_NE(slurp(logDir / "error.log").find("unknown key [nodeport]"), std::string::npos);

    // The second installation gets no configuration file, and that alone must not stop the server.
    // Its log is therefore awaited in the default bin/log.
    Install missing;
    Outcome m = missing.run({}, missing.root() / "bin" / "log" / "redudev.log", "open files limit");
    EXPECT_NE(m.err.find("warning: configuration file [" + (missing.root() / "data" / "redudev.conf").string() +
                         "] not found: running on the built-in defaults\n"),
              std::string::npos)
        << m.err;
}

// A port that cannot be bound ends start-up with status 1 and one line naming it.
TEST(Cli, PortInUseEndsStartUpWithStatusOne) {
    // Occupies a port before the server starts. The address is the IPv6 wildcard with port 0, so
    // the system picks a free port, and getsockname below tells which one; a fixed number could
    // already be taken on the machine.
    int held = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The port stays occupied until the server's run is over; closing the socket sooner would let
    // the bind succeed.
    const int port = ntohs(a.sin6_port);

    Install in;
    in.writeConfig("LogDir=" + (in.root() / "logs").string() + "\nnodePort=" + std::to_string(port) + "\n");
    Outcome o = in.run({});
    ::close(held);
    EXPECT_EQ(o.status, 1);
    // Whole-text comparison: the failure is told in exactly one line, with no further output on
    // standard error.
    EXPECT_EQ(o.err, fmt::format("brindle: listen tcp :{}: bind: address already in use\n", port));
}

// The issuer of the certificate that a TLS server on the loopback port presents.
std::string presentedIssuer(uint16_t port) {
    // Failures come back as texts of their own, "no connection" and "no handshake", so a failed
    // comparison in a test shows at which stage the connection ended.
    int fd = connectTo(port);
    if (fd < 0) return "no connection";
    // A client context does not verify the peer unless told to, so the handshake also completes
    // with a test CA that the machine does not know.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd leaves the ownership of the descriptor with the caller; SSL_free does not close
    // it, which is why it is closed separately at the end.
    SSL_set_fd(ssl, fd);
    std::string issuer = "no handshake";
    if (SSL_connect(ssl) == 1) {
        // The "get1" call hands over a reference of its own, to be released with X509_free; the
        // issuer name is copied into a string before that.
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
    // Overwrites both files in place. The settings keep naming the same paths, so a different
    // certificate can reach the server only by reading them again.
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
        // A failed ASSERT inside the callback leaves just the callback; the checks after run are
        // still carried out, with the variables not yet set at their initial values.
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(listening on \S+:(\d+) \(TLS\))"))) << info;
        auto port = static_cast<uint16_t>(std::stoi(m[1]));
        // Taken before any signal as the reference: it shows which certificate start-up loaded.
        first = presentedIssuer(port);

        install(pki.otherServerCert, pki.otherServerKey);
        kill(pid, SIGHUP);
        // The signal is handled at some later moment, so the log line has to be awaited before
        // connecting; otherwise the old certificate might be presented and the test would fail by
        // chance.
        ASSERT_TRUE(waitFor(logDir / "redudev.log", "] TLS certificate and key reloaded: new connections use them\n"));
        second = presentedIssuer(port);

        // The certificate is the first one again, but its key belongs to the other. Had the server
        // taken over the certificate alone, the issuer would change back to the first CA; the
        // comparison with second below notices that.
        install(pki.serverCert, pki.otherServerKey);  // a key of another certificate
        kill(pid, SIGHUP);
        ASSERT_TRUE(waitFor(logDir / "error.log", "] TLS not reloaded, the certificate in use stays: "));
        afterBadPair = presentedIssuer(port);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is running. It returns the pid of a
        // child that has ended, so 0 says that neither SIGHUP ended the process.
        alive = waitpid(pid, &status, WNOHANG) == 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(alive);
    EXPECT_NE(first.find("CN=Brindle Test CA"), std::string::npos) << first;
    EXPECT_NE(second.find("CN=Brindle Other CA"), std::string::npos) << second;
    EXPECT_EQ(afterBadPair, second);
    std::string info = slurp(logDir / "redudev.log");
    size_t hangUps = 0;
    // Each search starts one character after the previous hit, so every occurrence is counted
    // once. Two signals were sent, and two lines must be there, for the failed reload as well.
    for (size_t at = info.find("] SIGHUP received"); at != std::string::npos; at = info.find("] SIGHUP received", at + 1)) {
        ++hangUps;
    }
    EXPECT_EQ(hangUps, 2u) << info;
}

// SIGHUP is handled by the thread that also waits for SIGTERM. A certificate path
// that has become a FIFO is refused at once, naming the setting and the file, the
// certificate in use stays, and SIGTERM still ends the server (run() fails the
// test when it does not end in time).
TEST(Cli, HangUpWithAFifoAsTheCertificateLeavesTheServerStoppable) {
    Install in;
    auto [pki, err] = brindle::common::testing::MakeTestPKI(in.root() / "pki");
    ASSERT_FALSE(err) << err.Text();
    fs::path cert = in.root() / "data" / "cert.pem", key = in.root() / "data" / "key.pem";
    fs::copy_file(pki.serverCert, cert);
    fs::copy_file(pki.serverKey, key);
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\nnodeSSLCert=" + cert.string() +
                   "\nnodeSSLKey=" + key.string() + "\n");
    // Both hold the issuer that a client sees: before is taken with the good file in place, after
    // once the reload has been refused. Their equality shows that the loaded certificate does not
    // depend on the file still being there.
    std::string before, after;
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t pid) {
        std::smatch m;
        std::string info = slurp(logDir / "redudev.log");
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(listening on \S+:(\d+) \(TLS\))"))) << info;
        auto port = static_cast<uint16_t>(std::stoi(m[1]));
        before = presentedIssuer(port);

        // mkfifo fails when the path exists, so the certificate file has to go first. The running
        // server is unaffected, as it has already loaded the certificate.
        fs::remove(cert);
        ASSERT_EQ(::mkfifo(cert.c_str(), 0600), 0) << std::strerror(errno);
        // Nobody ever writes to the FIFO. An ordinary open for reading would block until a writer
        // came, and with it the thread that has to see SIGTERM later.
        kill(pid, SIGHUP);
        EXPECT_TRUE(waitFor(logDir / "error.log", "] TLS not reloaded, the certificate in use stays: nodeSSLCert: " +
                                                      cert.string() + " is a FIFO, not a regular file\n"))
            << slurp(logDir / "error.log");
        after = presentedIssuer(port);
    });
    // Status 0 is the main result: the thread that handled SIGHUP was free again to take SIGTERM.
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(before.find("CN=Brindle Test CA"), std::string::npos) << before;
    EXPECT_EQ(after, before);
}

// Every file that a setting names is read as start-up reads it: a regular file of
// at most 1 MiB. -t names the setting of each refusal on one line, and waits on
// no FIFO; start-up stops on the configuration file with the same text.
TEST(Cli, FilesThatAreNotRegularOrTooLargeAreRefusedByNameAndKey) {
    enum class Kind { None, Fifo, Big };
    // Each case plants one odd file and names the setting that leads to it. {conf} fills the other
    // file settings, as it is itself a regular file within the size bound. iceservers.conf needs
    // no setting, being read from beside the configuration file.
    struct Case {
        std::string settings;   // {file} is the odd file, {conf} the configuration file
        std::string file;       // where under data/ the odd file is made
        Kind kind;
        std::string expected;   // the line of -t
    } cases[] = {
        {"", "redudev.conf", Kind::Fifo, "{conf}: {file} is a FIFO, not a regular file"},
        {"nodeSSLCert={file}\nnodeSSLKey={conf}\n", "cert.pem", Kind::Fifo,
         "nodeSSLCert: {file} is a FIFO, not a regular file"},
        {"nodeSSLCert={conf}\nnodeSSLKey={file}\n", "key.pem", Kind::Big, "nodeSSLKey: {file} is larger than 1 MiB"},
        {"nodeSSLCert={conf}\nnodeSSLKey={conf}\nnodeSSLCa=/dev/null\n", "", Kind::None,
         "nodeSSLCa: /dev/null is a character device, not a regular file"},
        {"nodePort=3001\n", "iceservers.conf", Kind::Fifo, "iceservers.conf: {file} is a FIFO, not a regular file"},
    };
    for (const auto& c : cases) {
        Install in;
        const fs::path conf = in.root() / "data" / "redudev.conf", file = in.root() / "data" / c.file;
        // Puts this installation's paths into a text; used for the settings and for the expected
        // lines alike, since the directory differs from case to case.
        auto fill = [&](std::string text) {
            for (auto [from, to] :
                 {std::pair<std::string, std::string>{"{file}", file.string()}, {"{conf}", conf.string()}}) {
                // Replaces until no placeholder is left, so one that appears several times is
                // covered. The loop ends because the inserted paths contain no placeholder
                // themselves.
                for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
            }
            return text;
        };
        // When the odd file is redudev.conf itself, no configuration may be written: mkfifo below
        // needs that path to be unused.
        if (c.file != "redudev.conf") {
            in.writeConfig("LogDir=" + (in.root() / "logs").string() + "\n" + fill(c.settings));
        }
        if (c.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
        }
        // (1 << 20) + 1 = 1,048,577 bytes, a single byte over the bound, so the test also fixes
        // where the bound lies.
        if (c.kind == Kind::Big) std::ofstream(file) << std::string((1 << 20) + 1, '#');
        Outcome o = in.run({"-t"});
        SCOPED_TRACE(c.settings + "\n" + o.out);
        EXPECT_EQ(o.status, 1);
        // The line feeds on both sides demand a whole line; the one put before o.out lets the very
        // first line match too.
        EXPECT_NE(("\n" + o.out).find("\n" + fill(c.expected) + "\n"), std::string::npos);
        if (c.file == "redudev.conf") {
            Outcome started = in.run({});
            EXPECT_EQ(started.status, 1);
            // Start-up gives the same reason without the leading "{conf}: " of the -t line. substr
            // drops the path and the two characters ": ", and the program's name takes their
            // place.
            EXPECT_NE(started.err.find("brindle: " + fill(c.expected).substr(conf.string().size() + 2) + "\n"),
                      std::string::npos)
                << started.err;
        }
    }
}

// Pinned to two CPUs, the server serves on two io threads; the setting overrides that.
// The bound on TLS handshakes under way follows the io threads unless it is set.
TEST(Cli, IoThreadsFollowTheCpuAffinityUnlessSet) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    // taskset can pin the server only to CPUs that the test may use itself, so on a machine or in
    // a container without CPUs 0 and 1 the test is skipped.
    if (!CPU_ISSET(0, &own) || !CPU_ISSET(1, &own)) GTEST_SKIP() << "CPUs 0 and 1 are not ours";
    // The log line sets the CPUs allowed against those online, and the latter number differs
    // between machines, so it is asked for here and formatted into the expected text.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // The expected handshake bounds are four for each io thread: 2 threads give 8 and 3 give 12.
    // In the last case maxHandshakes=5 replaces the derived 12.
    struct Case {
        std::string settings;
        std::string line;
        std::string handshakes;
    } cases[] = {
        {"", fmt::format("] io threads: 2 (CPU affinity allows 2 of {} CPUs)\n", online), " maxHandshakes [8] "},
        {"ioThreads=3\n", "] io threads: 3 (set by ioThreads)\n", " maxHandshakes [12] "},
        {"ioThreads=3\nmaxHandshakes=5\n", "] io threads: 3 (set by ioThreads)\n", " maxHandshakes [5] "},
    };
    for (const auto& c : cases) {
        Install in;
        // The server is started through taskset and inherits the affinity from it. The test
        // process itself stays unpinned.
        in.setLauncher({"taskset", "-c", "0,1"});
        fs::path logDir = in.root() / "logs";
        in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n" + c.settings);
        Outcome o = in.run({}, logDir / "redudev.log", "listening on ");
        EXPECT_EQ(o.status, 0) << o.err;
        std::string info = slurp(logDir / "redudev.log");
        EXPECT_NE(info.find(c.line), std::string::npos) << info;
        EXPECT_NE(info.find(c.handshakes), std::string::npos) << info;
    }
}

// -t runs start-up's checks of the configuration, names the key of each problem,
// and starts nothing.
TEST(Cli, CheckOnlyNamesEachProblemAndStartsNothing) {
    // Each row holds at most one problem, so its message can be told apart. Several rows probe a
    // rule from both sides: a heartbeat of 2 s passes with a TTL of 6 s, while 3 s fails against
    // the TTL of 5 s, as twice 3 is 6. Likewise the monitoring port 9050 is refused because it
    // lies within the range 9000 to 9100.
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
        {"nodeSSLCert={root}/none.pem\nnodeSSLKey={root}/none.key\n", "", 1,
         "nodeSSLCert: open {root}/none.pem: No such file or directory"},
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
        // What start-up refuses: a port number beyond the ports, a log directory it cannot make or write in.
        {"nodePort=70000\n", "", 1, "nodePort: [70000] is not a port number (0 to 65535)"},
        {"nodePort=-1\n", "", 1, "nodePort: [-1] is not a port number (0 to 65535)"},
        {"LogDir={conf}/logs\n", "", 1, "LogDir: {conf}/logs cannot be created ({conf} is not a directory)"},
        {"LogDir={conf}\n", "", 1, "LogDir: {conf} cannot be written ({conf} is not a directory)"},
        // What start-up accepts but cannot work as written: warnings, which count as no problem.
        {"nodePort=abc\n", "", 0,
         "nodePort: warning: nodePort [abc] is not a decimal port number (parsing \"abc\": invalid syntax): the system "
         "picks a free port"},
        {"nodePort=3O01\n", "", 0, "nodePort: warning: nodePort [3O01] is not a decimal port number"},
        {"nodeWebhookURL=localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi\n", "", 0,
         "nodeWebhookURL: warning: nodeWebhookURL [localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi] is not a valid absolute "
         "URL (scheme://host/path)\nconfiguration"},
        {"vodeCGIURL=http://[::1/tvxarsvwr.cgi\n", "", 0,
         "vodeCGIURL: warning: vodeCGIURL [http://[::1/tvxarsvwr.cgi] is not a valid absolute URL"},
        {"redudevURL=https//host:3001\n", "", 0, "redudevURL: warning: redudevURL [https//host:3001] is not a valid"},
        {"FileRetentionPeriod=-1\n", "", 0,
         "FileRetentionPeriod: warning: FileRetentionPeriod [-1] is below 0: it keeps rotated logs as 0 does"},
        // A monitoring port open to other networks is named, and start-up would go on.
        {"monitorListen=0.0.0.0:9464\n", "", 0,
         "monitorListen: warning: monitorListen [0.0.0.0:9464] listens on every interface: only monitorAllowHosts "
         "keeps other hosts from /metrics\n"},
        {"monitorListen=[::]:9464\nmonitorAllowHosts=10.0.0.9\n", "", 0,
         "monitorListen: warning: monitorListen [[::]:9464] listens on every interface"},
        {"monitorListen=203.0.113.7:9464\n", "", 0,
         "monitorListen: warning: monitorListen [203.0.113.7:9464] is a public address: only monitorAllowHosts "
         "keeps other hosts from /metrics\n"},
        {"monitorListen=10.1.2.3:9464\n", "", 0, "configuration {conf}: OK\n"},
        {"monitorListen=127.0.0.1:0\n", "", 1,
         "monitorListen: monitorListen [127.0.0.1:0] has port 0: name the port that Prometheus scrapes\n"},
        {"nodePort=9464\nmonitorListen=127.0.0.1:9464\n", "", 1,
         "monitorListen: monitorListen [127.0.0.1:9464] takes a port of the main listener (9464): choose another "
         "port\n"},
        {"monitorListen=localhost:3001\n", "", 1, "monitorListen: monitorListen [localhost:3001] takes a port of "
                                                  "the main listener (3001)"},
        {"PortRange=9000,9100\nmonitorListen=10.1.2.3:9050\n", "", 1,
         "monitorListen: monitorListen [10.1.2.3:9050] takes a port of the main listener (9000-9100)"},
        {"monitorAllowHosts=localhost,prometheus\n", "", 1, "monitorAllowHosts: prometheus is not valid IP address."},
    };
    for (const auto& c : cases) {
        Install in;
        // Expands {root} and {conf} to the paths of this case's installation, in the settings as
        // well as in the expected text.
        auto fill = [&](std::string text) {
            for (auto [from, to] : {std::pair<std::string, std::string>{"{root}", in.root().string()},
                                    {"{conf}", (in.root() / "data" / "redudev.conf").string()}}) {
                for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
            }
            return text;
        };
        in.writeConfig("LogDir=" + (in.root() / "logs").string() + "\n" + fill(c.settings));
        if (!c.iceservers.empty()) std::ofstream(in.root() / "data" / "iceservers.conf") << c.iceservers;
        // As root, the files are tried as the account; root itself keeps this table apart from the host's accounts.
        Outcome o = in.run({"-t", "-u", "root"});
        SCOPED_TRACE(c.settings + "\n" + o.out);
        EXPECT_EQ(o.status, c.status);
        // The text must begin a line but need not end it: many rows give just the start of a
        // message. A row that wants the whole line, or the line that follows, includes the line
        // feed itself.
        EXPECT_NE(("\n" + o.out).find("\n" + fill(c.expected)), std::string::npos);
        if (c.status == 1) {
            // The total in the closing line guards against side effects: a row that raised a
            // second problem would find its expected message and still fail here.
            EXPECT_NE(o.out.find(": 1 problem\n"), std::string::npos);
        } else {
            // Rows with warnings come through here too: a warning is printed but leaves both the
            // verdict and status 0 unchanged.
            EXPECT_NE(o.out.find(": OK\n"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(in.root() / "logs")) << "nothing is started, no log opened";
    }
    // A missing file is a problem too: start-up would run on the defaults.
    Install missing;
    // With -c naming an absent path, the check reports the failed open under that path. The reason
    // after "open " is left out of the comparison.
    Outcome o = missing.run({"-t", "-c", (missing.root() / "nothing.conf").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find((missing.root() / "nothing.conf").string() + ": open "), std::string::npos) << o.out;
}

// -t tries the files that start-up opens as the account that the service runs
// as: a key that only root may read and a log directory that only root may make
// are problems for nobody, not for root; an account that does not exist is a
// warning, and the files are checked as the caller.
TEST(Cli, CheckOnlyTriesTheFilesAsTheServiceAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
    // The test relies on an account that owns none of the files created below; "nobody" serves as
    // that account and is looked up first.
    if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
    Install in;
    auto [pki, err] = brindle::common::testing::MakeTestPKI(in.root() / "pki");
    ASSERT_FALSE(err) << err.Text();
    const fs::path cert = in.root() / "data" / "cert.pem", key = in.root() / "data" / "key.pem";
    const fs::path logDir = in.root() / "logs";
    fs::copy_file(pki.serverCert, cert);
    fs::copy_file(pki.serverKey, key);
    // The modes make the difference between the accounts: the certificate is readable by everyone
    // (0644), the key by its owner alone (0600), and the owner is root here.
    fs::permissions(cert, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    // Mode 0755 on the installation's root lets nobody reach the files below it but not create
    // anything in it. Without the right to pass through, the certificate would fail as well and
    // the expected count of two would be wrong.
    fs::permissions(in.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    in.writeConfig("LogDir=" + logDir.string() + "\nnodeSSLCert=" + cert.string() + "\nnodeSSLKey=" + key.string() +
                   "\n");

    // Of the three paths that nobody needs, two fail: the key for want of read permission and the
    // log directory because its parent is not writable. The certificate must stay unmentioned.
    Outcome nobody = in.run({"-t", "-u", "nobody"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_NE(("\n" + nobody.out).find("\nnodeSSLKey: " + key.string() + " cannot be read by nobody (Permission denied)\n"),
              std::string::npos)
        << nobody.out;
    // The directory does not exist yet, so the message names the parent that refuses its creation,
    // not the directory itself, as the place of the error.
    EXPECT_NE(nobody.out.find("\nLogDir: " + logDir.string() + " cannot be created by nobody (" +
                              in.root().string() + ": Permission denied)\n"),
              std::string::npos)
        << nobody.out;
    EXPECT_EQ(nobody.out.find("nodeSSLCert:"), std::string::npos) << nobody.out;
    EXPECT_NE(nobody.out.find(": 2 problems\n"), std::string::npos) << nobody.out;

    // The same files and the same configuration are in order for root, so the two problems above
    // come from the account and not from the settings.
    Outcome root = in.run({"-t", "-u", "root"});
    EXPECT_EQ(root.status, 0) << root.out;

    Outcome unknown = in.run({"-t", "-u", "brindle-no-such-account"});
    // An unknown account is a warning, which does not count as a problem. The check then falls
    // back to the caller, who is root here because of the skip at the top, and finds nothing else.
    EXPECT_EQ(unknown.status, 0) << unknown.out;
    EXPECT_NE(unknown.out.find("account: warning: brindle-no-such-account does not exist: the files are checked as "
                               "root\n"),
              std::string::npos)
        << unknown.out;
}

// A nodePort that is no decimal number still starts the server on a port that the
// system picks, with one warning on standard error and in error.log.
TEST(Cli, NodePortThatIsNoNumberIsWarnedAboutAtStartUp) {
    // The second value has the letter O between its digits. It must be refused as a whole; reading
    // the leading 3 as the port would go unnoticed by the user.
    for (std::string value : {"abc", "3O01"}) {
        Install in;
        fs::path logDir = in.root() / "logs";
        in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=" + value + "\n");
        // Filled in by the callback while the server is running. It stays empty when no listening
        // port is found in the log, which the ASSERT below catches before the value is read.
        std::optional<uint16_t> port;
        Outcome o = in.run({}, logDir / "redudev.log", "listening on ",
                           [&](pid_t) { port = brindle::testing::listeningPort(logDir / "redudev.log"); });
        const std::string warning = "warning: nodePort [" + value + "] is not a decimal port number (parsing \"" +
                                    value + "\": invalid syntax): the system picks a free port\n";
        EXPECT_EQ(o.status, 0) << value;
        // Comparing all of standard error shows that the warning is given once and that nothing
        // else is printed.
        EXPECT_EQ(o.err, "brindle: " + warning);
        EXPECT_NE(slurp(logDir / "error.log").find("] " + warning), std::string::npos) << value;
        ASSERT_TRUE(port) << value;
        // The port in the log has to be the one the system assigned, not the 0 that asked for it.
        EXPECT_NE(*port, 0) << value;
    }
}

// SIGUSR1 and SIGUSR2 mean nothing to brindle: the server goes on answering, and
// SIGTERM still ends it with status 0.
TEST(Cli, UserSignalsLeaveTheServerRunning) {
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n");
    std::string answer;
    bool alive = false;
    // Both signals end a process by default, so a server that made no provision for them would be
    // gone before the request. The callback sends them, asks for an answer and then checks that
    // the process is still there.
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t pid) {
        auto port = brindle::testing::listeningPort(logDir / "redudev.log");
        ASSERT_TRUE(port);
        ASSERT_EQ(kill(pid, SIGUSR1), 0);
        ASSERT_EQ(kill(pid, SIGUSR2), 0);
        // Answering takes the server's threads through the kernel, where pending signals are delivered.
        answer = answerToNowhere(*port);
        int status = 0;
        // 0 means that the child is still running. The answer alone would not show this, since the
        // process could end right after sending it.
        alive = waitpid(pid, &status, WNOHANG) == 0;
    });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
    EXPECT_TRUE(alive);
    // Status 0 confirms that the signals did not disturb the later, orderly end of the server.
    EXPECT_EQ(o.status, 0);
}

// iceservers.conf is optional: without it the server starts without a word about
// it on the console; redudev.log notes that the file is absent.
TEST(Cli, AbsentIceServerFileStaysOffTheConsole) {
    Install in;
    fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\n");
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ");
    EXPECT_EQ(o.status, 0);
    // Both console streams are compared with the empty text, so any output of a normal start fails
    // the test, not just a remark about iceservers.conf.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_NE(slurp(logDir / "redudev.log").find("iceservers.conf: No such file or directory\n"), std::string::npos);
    // An optional file that is absent is no error, so the note must appear in redudev.log and stay
    // out of error.log.
    EXPECT_EQ(slurp(logDir / "error.log").find("iceservers.conf"), std::string::npos);
}

}  // namespace
