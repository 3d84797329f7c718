// Load on /vode against the real brindle process: M meetings of one presenter and
// A attendees each; every presenter sends pointer positions at R messages per
// second for S seconds. Reports deliveries per second and delivery latency
// percentiles as the attendees see them, and the server's resident memory per
// joined connection.
//
//   smartviewer_load -M 10 -A 100 -R 20 -S 10 [-T client-threads] [--brindle PATH]
//
// The tool plays the suite's web application itself (a small HTTP server on
// loopback). The server runs in a child process of its own: the server object
// (integratedServer::New, Run) started in a forked child, or with --brindle the
// brindle executable with a configuration written into a temporary directory.
// The child is stopped at the end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/pkg/config/config.hpp"
#include <boost/beast.hpp>
#include <fmt/format.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::string brindle;  // empty: the server object in a forked child
    int meetings = 10;
    int attendees = 100;
    double rate = 20;  // messages per second per presenter
    int seconds = 10;
    int threads = 4;
};

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The value after `"key":` in a message, or empty.
std::string_view field(std::string_view text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    auto end = text.find_first_of(",}\"", at);
    return text.substr(at, end - at);
}

// ---- the suite's document-sharing program -------------------------------------

std::string suiteAnswer(std::string_view target, std::string_view cookie) {
    std::string user(field(std::string(cookie) + "}", "qzvSid=sid-"));
    if (target.find("cmd=svwrlogindetail") != std::string_view::npos) {
        return fmt::format(R"({{"status":"ok","id":"{}","user_type":"user"}})", user);
    }
    // Meeting "M<i>" is presented by "p<i>".
    std::string meeting(field(std::string(target) + "&", "id="));
    meeting = meeting.substr(0, meeting.find('&'));
    return fmt::format(R"({{"status":"ok","data_id":"D","presenter_id":"p{}","current_status":"begin"}})",
                       meeting.substr(1));
}

awaitable<void> suiteSession(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = suiteAnswer(req.target(), req[http::field::cookie]);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
        if (wec || !res.keep_alive()) co_return;
    }
}

awaitable<void> suiteServer(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), suiteSession(std::move(socket)), asio::detached);
    }
}

// ---- brindle as a child process ------------------------------------------------

uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

pid_t startBrindle(const Settings& s, const std::filesystem::path& dir, uint16_t port, uint16_t suitePort) {
    const std::string vodeCGIURL = fmt::format("http://127.0.0.1:{}/cgi-bin/tvxa/tvxarsvwr.cgi", suitePort);
    if (s.brindle.empty()) {
        pid_t pid = fork();
        if (pid == 0) {
            for (auto [key, value] : {std::pair<const char*, std::string>{"nodePort", std::to_string(port)},
                                      {"nodeAllowHosts", "localhost"}, {"gptHTTPTimeout", "60"},
                                      {"AllWebSocketLog", "off"}, {"vodeCGIURL", vodeCGIURL}}) {
                brindle::config::Set(key, value);
            }
            brindle::Error err = brindle::integratedServer::New()->Run();
            std::fprintf(stderr, "server: %s\n", err.Text().c_str());
            _exit(1);
        }
        return pid;
    }
    std::ofstream(dir / "redudev.conf") << fmt::format(
        "nodePort={}\nvodeCGIURL={}\nLogDir={}\n", port, vodeCGIURL, (dir / "log").string());
    pid_t pid = fork();
    if (pid == 0) {
        std::string conf = (dir / "redudev.conf").string();
        execl(s.brindle.c_str(), s.brindle.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool waitForPort(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        asio::io_context io;
        tcp::socket sock(io);
        boost::system::error_code ec;
        sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

long rssKiB(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// ---- the clients --------------------------------------------------------------

using Socket = websocket::stream<beast::tcp_stream>;

struct Stats {
    // One list per attendee, written only by that attendee's strand; read after the clients stopped.
    std::vector<std::vector<int64_t>> latencies;
    std::atomic<int64_t> delivered{0};
    std::atomic<int> joined{0};
    std::atomic<int> failed{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
};

awaitable<std::string> readText(Socket& ws, beast::flat_buffer& buf) {
    buf.clear();
    co_await ws.async_read(buf, use_awaitable);
    co_return beast::buffers_to_string(buf.data());
}

awaitable<void> write(Socket& ws, const std::string& text) { co_await ws.async_write(asio::buffer(text), use_awaitable); }

// Opens a connection, authenticates as the user and joins the meeting.
awaitable<void> enter(Socket& ws, uint16_t port, const std::string& user, const std::string& meeting) {
    co_await ws.next_layer().async_connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
    ws.next_layer().socket().set_option(tcp::no_delay(true));  // a browser's small frames go out at once
    ws.read_message_max(1 << 20);
    co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/vode", use_awaitable);
    beast::flat_buffer buf;
    co_await write(ws, fmt::format(R"({{"type":"SEND_AUTH_INFO","payload":{{"sessionId":"sid-{}","token":"t"}}}})", user));
    co_await readText(ws, buf);
    co_await write(ws, fmt::format(
                           R"({{"type":"DocumentViewer/Meeting/SEND_MEETING_INFO","payload":{{"module":"vw","id":"{}"}}}})",
                           meeting));
    co_await readText(ws, buf);
}

awaitable<void> attendee(uint16_t port, std::string user, std::string meeting, Stats& stats,
                         std::vector<int64_t>& mine) {
    Socket ws(co_await asio::this_coro::executor);
    try {
        co_await enter(ws, port, user, meeting);
        ++stats.joined;
        beast::flat_buffer buf;
        while (!stats.stop) {
            std::string text = co_await readText(ws, buf);
            if (!stats.measuring) continue;
            auto sent = field(text, R"("x":)");
            if (sent.empty()) continue;
            mine.push_back(nowMicros() - std::stoll(std::string(sent)));
            ++stats.delivered;
        }
    } catch (const std::exception&) {
        if (!stats.stop) ++stats.failed;
    }
}

awaitable<void> drain(Socket& ws, Stats& stats) {
    beast::flat_buffer buf;
    try {
        while (!stats.stop) co_await readText(ws, buf);  // the attendees' "enter" notices
    } catch (const std::exception&) {
    }
}

awaitable<void> presenter(uint16_t port, std::string user, std::string meeting, const Settings& s, Stats& stats,
                          int expected) {
    Socket ws(co_await asio::this_coro::executor);
    try {
        co_await enter(ws, port, user, meeting);
        ++stats.joined;
        asio::co_spawn(co_await asio::this_coro::executor, drain(ws, stats), asio::detached);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (stats.joined < expected && !stats.stop) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(use_awaitable);
        }
        auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.rate));
        auto next = Clock::now();
        for (int64_t seq = 0; !stats.stop; ++seq) {
            co_await write(ws, fmt::format(
                R"({{"type":"PresenterPointer/SEND_CHANGE_POINTER_POSITION","payload":{{"position":{{"x":{},"y":{}}}}}}})",
                nowMicros(), seq));
            next += period;
            timer.expires_at(next);
            co_await timer.async_wait(use_awaitable);
        }
    } catch (const std::exception&) {
        if (!stats.stop) ++stats.failed;
    }
}

int64_t percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--brindle") s.brindle = v;
        else if (k == "-M") s.meetings = std::stoi(v);
        else if (k == "-A") s.attendees = std::stoi(v);
        else if (k == "-R") s.rate = std::stod(v);
        else if (k == "-S") s.seconds = std::stoi(v);
        else if (k == "-T") s.threads = std::stoi(v);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = parse(argc, argv);
    auto dir = std::filesystem::temp_directory_path() / fmt::format("brindle-load-{}", getpid());
    std::filesystem::create_directories(dir);

    asio::io_context suiteIo;
    tcp::acceptor suiteAcceptor(suiteIo, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(suiteIo, suiteServer(suiteAcceptor), asio::detached);
    std::thread suiteThread([&] { suiteIo.run(); });

    uint16_t port = freePort();
    pid_t pid = startBrindle(s, dir, port, suiteAcceptor.local_endpoint().port());
    if (!waitForPort(port)) {
        std::fprintf(stderr, "brindle did not start listening on %u\n", port);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rssBefore = rssKiB(pid);

    Stats stats;
    stats.latencies.resize(static_cast<size_t>(s.meetings * s.attendees));
    asio::io_context io;
    const int connections = s.meetings * (s.attendees + 1);
    for (int m = 0; m < s.meetings; ++m) {
        std::string meeting = fmt::format("M{}", m);
        for (int a = 0; a < s.attendees; ++a) {
            auto& mine = stats.latencies[static_cast<size_t>(m * s.attendees + a)];
            asio::co_spawn(asio::make_strand(io), attendee(port, fmt::format("a{}_{}", m, a), meeting, stats, mine),
                           asio::detached);
        }
        asio::co_spawn(asio::make_strand(io), presenter(port, fmt::format("p{}", m), meeting, s, stats, connections),
                       asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < s.threads; ++i) threads.emplace_back([&] { io.run(); });

    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (stats.joined + stats.failed < connections && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long rssJoined = rssKiB(pid);

    stats.measuring = true;
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
    stats.measuring = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t delivered = stats.delivered;
    stats.stop = true;

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    io.stop();
    for (auto& t : threads) t.join();
    suiteIo.stop();
    suiteThread.join();
    std::filesystem::remove_all(dir);

    std::vector<int64_t> lat;
    for (const auto& mine : stats.latencies) lat.insert(lat.end(), mine.begin(), mine.end());
    std::sort(lat.begin(), lat.end());
    std::printf("meetings=%d attendees=%d rate=%.0f/s per presenter seconds=%d\n", s.meetings, s.attendees, s.rate,
                s.seconds);
    std::printf("joined=%d failed=%d expected deliveries/s=%.0f\n", stats.joined.load(), stats.failed.load(),
                s.meetings * s.attendees * s.rate);
    std::printf("deliveries/s=%.0f samples=%zu\n", static_cast<double>(delivered) / elapsed, lat.size());
    std::printf("latency us: p50=%ld p90=%ld p99=%ld p99.9=%ld max=%ld\n", percentile(lat, 0.5), percentile(lat, 0.9),
                percentile(lat, 0.99), percentile(lat, 0.999), lat.empty() ? 0L : lat.back());
    std::printf("server RSS KiB: idle=%ld joined=%ld per joined connection=%.1f\n", rssBefore, rssJoined,
                static_cast<double>(rssJoined - rssBefore) / connections);
    return stats.failed == 0 ? 0 : 2;
}
