/*
 * Sets up what the load runs against: a small HTTP program that answers the server's back-end
 * questions, and brindle itself in forked child processes, alone or as cluster nodes sharing one
 * Redis. The HTTP program binds its port when constructed, so the port can be handed to the
 * children before its thread starts. The order is therefore construct SuiteProgram, StartServers,
 * then Start and WaitUntilReady, and StopServers at the end. A child either runs the server object
 * in the forked process or writes a configuration file and replaces itself with the executable.
 */
#include "loadServer.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/pkg/config/config.hpp"

namespace loadtool {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// The value after `key` up to the next delimiter, or empty.
std::string_view after(std::string_view text, std::string_view key, std::string_view delimiters) {
    auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    // With no delimiter left, find_first_of gives npos and substr clamps the huge count to the end
    // of the text. For "id=M7&x=1", key "id=M" and delimiter "&" the result is "7".
    return text.substr(at, text.find_first_of(delimiters, at) - at);
}

// The user is read back out of the session cookie: qzvSid=sid-u5 answers with id "u5". A request
// without the login command is taken for a meeting question, and id=M7 names "p7" as presenter.
std::string suiteAnswer(std::string_view target, std::string_view cookie) {
    if (target.find("cmd=svwrlogindetail") != std::string_view::npos) {
        return fmt::format(R"({{"status":"ok","id":"{}","user_type":"user"}})", after(cookie, "qzvSid=sid-", ";"));
    }
    std::string_view meeting = after(target, "id=M", "&");
    return fmt::format(R"({{"status":"ok","data_id":"D","presenter_id":"p{}","current_status":"begin"}})", meeting);
}

awaitable<void> suiteSession(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, since a read may already bring in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = suiteAnswer(req.target(), req[http::field::cookie]);
        res.keep_alive(req.keep_alive());
        // Sets the Content-Length from the body, so it has to follow the assignment of the body.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
        if (wec || !res.keep_alive()) co_return;
    }
}

// The acceptor is held by reference and must outlive this coroutine; Impl owns both it and the
// io_context. Sessions run on the same executor and so on the same single thread.
awaitable<void> suiteServer(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), suiteSession(std::move(socket)), asio::detached);
    }
}

[[noreturn]] void runServerObject(const ServerOptions& options, uint16_t port, const std::string& vodeCGIURL) {
    // The first element spells out its type, from which the braced ones after it are deduced.
    for (auto [key, value] : {std::pair<const char*, std::string>{"nodePort", std::to_string(port)},
                              {"nodeAllowHosts", "localhost"}, {"gptHTTPTimeout", "60"},
                              {"AllWebSocketLog", "off"}, {"vodeCGIURL", vodeCGIURL},
                              {"nodeSSLCert", options.tlsCert}, {"nodeSSLKey", options.tlsKey}}) {
        brindle::config::Set(key, value);
    }
    if (!options.clusterRedisURL.empty()) {
        brindle::config::Set("clusterRedisURL", options.clusterRedisURL);
        brindle::config::Set("clusterNodeId", options.nodeId);
    }
    auto server = brindle::integratedServer::New();
    server->ioThreads = options.ioThreads;
    brindle::Error err = server->Run();
    std::fprintf(stderr, "server: %s\n", err.Text().c_str());
    // Run coming back at all is treated as a failure. _exit leaves the forked child without
    // running the exit handlers and static destructors it copied from the parent.
    _exit(1);
}

[[noreturn]] void execBrindle(const ServerOptions& options, const std::filesystem::path& dir, uint16_t port,
                              const std::string& vodeCGIURL) {
    std::ofstream out(dir / "redudev.conf");
    out << fmt::format("nodePort={}\nvodeCGIURL={}\nLogDir={}\nioThreads={}\nnodeSSLCert={}\nnodeSSLKey={}\n", port,
                       vodeCGIURL, (dir / "log").string(), options.ioThreads, options.tlsCert, options.tlsKey);
    if (!options.clusterRedisURL.empty()) {
        out << fmt::format("clusterRedisURL={}\nclusterNodeId={}\n", options.clusterRedisURL, options.nodeId);
    }
    // execl replaces the process without running destructors, so text still in the stream's buffer
    // would be lost.
    out.close();
    std::string conf = (dir / "redudev.conf").string();
    execl(options.brindle.c_str(), options.brindle.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 is the shell's status for a command that was not found.
    _exit(127);
}

}  // namespace

struct SuiteProgram::Impl {
    asio::io_context io;
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so connections
    // made before Start wait in its backlog.
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;
};

SuiteProgram::SuiteProgram() : impl_(std::make_unique<Impl>()) {}

SuiteProgram::~SuiteProgram() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t SuiteProgram::Port() const { return impl_->acceptor.local_endpoint().port(); }

void SuiteProgram::Start() {
    // Spawned before the thread starts, since run() would return at once with no work.
    asio::co_spawn(impl_->io, suiteServer(impl_->acceptor), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The parent gets the pid, or -1 when fork fails. The child does not come back from here, as both
// ways of running the server end in _exit or exec.
pid_t StartServer(const ServerOptions& options, const std::filesystem::path& dir, uint16_t port,
                  uint16_t suitePort) {
    const std::string vodeCGIURL = fmt::format("http://127.0.0.1:{}/cgi-bin/tvxa/tvxarsvwr.cgi", suitePort);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Pinned before the server starts, because threads inherit the affinity of their creator and
    // exec keeps it.
    if (!options.cpus.empty() && !PinTo(options.cpus)) std::fprintf(stderr, "server: cannot pin its CPUs\n");
    if (options.brindle.empty()) runServerObject(options, port, vodeCGIURL);
    execBrindle(options, dir, port, vodeCGIURL);
}

Servers StartServers(const ServerOptions& options, int nodes, const std::vector<int>& redisCpus,
                     const std::filesystem::path& dir, uint16_t suitePort) {
    Servers servers;
    if (nodes <= 0) {
        servers.ports.push_back(FreePort());
        servers.pids.push_back(StartServer(options, dir, servers.ports.back(), suitePort));
        return servers;
    }
    servers.redis = std::make_unique<brindle::cluster::testing::RedisServer>();
    if (servers.redis->Cli({"PING"}) != "PONG") {
        std::fprintf(stderr, "redis-server did not start\n");
        // Leaves pids empty, which WaitUntilReady reports as not ready.
        return servers;
    }
    const std::vector<int>& cpus = redisCpus.empty() ? options.cpus : redisCpus;
    if (!cpus.empty() && !PinProcess(servers.redis->Pid(), cpus)) std::fprintf(stderr, "cannot pin redis-server\n");
    for (int n = 1; n <= nodes; ++n) {
        // Each node gets a copy of the options with its own id, and a directory of its own because
        // execBrindle writes the same file name in each.
        ServerOptions node = options;
        node.clusterRedisURL = servers.redis->Url();
        node.nodeId = fmt::format("n{}", n);
        std::filesystem::create_directories(dir / node.nodeId);
        servers.nodeIds.push_back(node.nodeId);
        servers.ports.push_back(FreePort());
        servers.pids.push_back(StartServer(node, dir / node.nodeId, servers.ports.back(), suitePort));
    }
    return servers;
}

bool WaitUntilReady(const Servers& servers) {
    // Without this check an empty set would pass, as neither loop below would have anything to
    // test. For a server alone nodeIds is empty, so the null redis is not touched.
    if (servers.pids.empty()) return false;
    for (uint16_t port : servers.ports) {
        if (!WaitForPort(port)) {
            std::fprintf(stderr, "the server did not start listening on %u\n", port);
            return false;
        }
    }
    for (const auto& id : servers.nodeIds) {
        // The first heartbeat follows the node's first connection to Redis.
        auto beating = [&] { return servers.redis->Cli({"EXISTS", "brindle:node:" + id}) == "1"; };
        if (!brindle::cluster::testing::WaitUntil(beating)) {
            std::fprintf(stderr, "node %s did not reach Redis\n", id.c_str());
            return false;
        }
    }
    return true;
}

void StopServers(Servers& servers) {
    for (pid_t pid : servers.pids) StopServer(pid);
    // A second call then signals no pid that the system may have given to another process.
    servers.pids.clear();
    servers.redis.reset();
}

}  // namespace loadtool
