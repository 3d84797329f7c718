/*
 * Makes short-lived certificates with the openssl command and runs a fake FCM server under Node
 * and a tinyproxy as child processes. Both servers are started through ChildProcess, which owns
 * the pid, and their constructors return only once the server is ready: the fake server prints its
 * port, while the proxy gets a port chosen here and is probed until it accepts. Configuration,
 * logs and counts pass through files in the caller's TempDir, which must therefore outlive these
 * objects.
 */
#include "tlsPeers.hpp"

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace kelpcast::testing {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Looks the program up in PATH and passes on the test's whole environment. `argv` is taken by
// value because the argument array needs writable strings.
pid_t spawn(std::vector<std::string> argv, const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in order, so descriptor 1 is already the output file here, and errors land
    // in the same file as normal output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = pointers(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits without a time limit and throws unless the program exits with 0. The output file is
// truncated at each start, so the message holds only the failing program's output.
void runToEnd(const std::vector<std::string>& argv, const std::string& outputFile) {
    pid_t pid = spawn(argv, outputFile);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed: " + ReadFile(outputFile));
    }
}

// A loopback port that was free a moment ago (for programs that cannot report theirs).
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind pick a free one; getsockname then reads it back into
    // `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// True as soon as something listens on the port; the probe connection is closed without sending
// anything.
bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TestCA::TestCA(const TempDir& dir)
    : caFile(dir / "ca.pem"), certFile(dir / "server.pem"), keyFile(dir / "server.key") {
    const std::string out = dir / "openssl.out";
    // -nodes leaves the private keys unencrypted, so neither openssl nor the servers ask for a
    // passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=kelpcast test CA",
                                   "-keyout", dir / "ca.key", "-out", caFile};
    // Offset 3 puts the key options right after "openssl req -x509"; the request below has no
    // -x509, so its offset is 2.
    ca.insert(ca.begin() + 3, ec.begin(), ec.end());
    runToEnd(ca, out);
    std::vector<std::string> csr = {"openssl", "req", "-subj", "/CN=localhost", "-keyout", keyFile,
                                    "-out", dir / "server.csr"};
    csr.insert(csr.begin() + 2, ec.begin(), ec.end());
    runToEnd(csr, out);
    WriteFile(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    runToEnd({"openssl", "x509", "-req", "-days", "2", "-in", dir / "server.csr", "-CA", caFile, "-CAkey",
              dir / "ca.key", "-CAcreateserial", "-extfile", dir / "server.ext", "-out", certFile},
             out);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile)
    : pid_(spawn(argv, outputFile)) {}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop. It also
    // matters because kill with pid -1 would signal every process the user may signal.
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows WaitFor's default of ten seconds for an orderly exit before SIGKILL. Either way the
    // child is reaped, so no zombie stays behind.
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

H2FakeFCM::H2FakeFCM(const TempDir& dir, const TestCA& ca, const KeyPair& key, const std::string& project,
                     const std::string& clientEmail, std::chrono::milliseconds delay)
    : statsFile_(dir / "fake-fcm-stats.json"), outputFile_(dir / "fake-fcm.out") {
    WriteFile(dir / "service-account.pub", key.PublicPem());
    nlohmann::json config{{"cert", ca.certFile},        {"key", ca.keyFile},   {"publicKey", dir / "service-account.pub"},
                          {"clientEmail", clientEmail}, {"project", project}, {"delayMs", delay.count()},
                          {"stats", statsFile_}};
    const std::string& output = outputFile_;
    // The whole configuration travels as one JSON argument. If a check below throws, the already
    // built process_ member is destroyed and ends the child.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", KELPCAST_FAKE_FCM_H2, config.dump()}, output);
    std::string text;
    // Waiting for the newline avoids reading a half-written port number. Error output shares this
    // file, so a failed start may also produce a line, which the next check rejects.
    if (!WaitFor([&] { return (text = ReadFile(output)).find('\n') != std::string::npos; })) {
        throw std::runtime_error("the HTTP/2 stand-in did not start: " + text);
    }
    if (!text.starts_with("port ")) throw std::runtime_error("the HTTP/2 stand-in said: " + text);
    // "port 40123" followed by a newline gives 40123: five characters are skipped and stoi stops
    // at the newline.
    port_ = static_cast<uint16_t>(std::stoi(text.substr(5)));
}

nlohmann::json H2FakeFCM::Stop() {
    process_->Stop();
    // Read only after the process has ended, so the file is no longer changing. With exceptions
    // off, a missing or broken file gives a discarded value, which fails the is_object check.
    auto stats = nlohmann::json::parse(ReadFile(statsFile_), nullptr, false);
    if (!stats.is_object()) throw std::runtime_error("the HTTP/2 stand-in left no counts: " + ReadFile(outputFile_));
    return stats;
}

// port_ is set before the body runs, because the configuration file needs it.
TinyProxy::TinyProxy(const TempDir& dir) : logFile_(dir / "tinyproxy.log"), port_(freePort()) {
    WriteFile(dir / "tinyproxy.conf", fmt::format("Port {}\n"
                                                  "Listen 127.0.0.1\n"
                                                  "Allow 127.0.0.1\n"
                                                  "Timeout 30\n"
                                                  "MaxClients 100\n"
                                                  "LogLevel Connect\n"
                                                  "LogFile \"{}\"\n",
                                                  port_, logFile_));
    // -d keeps tinyproxy in the foreground; as a daemon it would leave the spawned pid, and Stop
    // could not reach it.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir / "tinyproxy.conf"}, dir / "tinyproxy.out");
    if (!WaitFor([&] { return accepts(port_); })) throw std::runtime_error("tinyproxy did not start");
}

std::vector<std::string> TinyProxy::Connects() const {
    std::vector<std::string> out;
    std::string log = ReadFile(logFile_);
    for (size_t at = 0; (at = log.find("Request (file descriptor", at)) != std::string::npos;) {
        size_t start = log.find("): ", at) + 3;
        size_t end = log.find(" HTTP/", start);
        out.push_back(log.substr(start, end - start));
        at = end;
    }
    return out;
}

}  // namespace kelpcast::testing
