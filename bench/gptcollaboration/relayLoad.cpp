// Load on /gpt-content-send against a running brindle process: N conversations
// are posted at once, each on its own connection; the chat service (a loopback
// stand-in started here) answers each after D ms, and the suite's assistant
// program (another stand-in) receives the saves. Reports how long brindle took
// to answer the posts, how many chat requests waited at once and when the last
// answer was saved.
//
//   gptcollaboration_relay_load --port 8080 [--relays 200] [--delay-ms 3000] [--threads 2]
//
// The brindle instance must allow 127.0.0.1 (the default nodeAllowHosts) and
// have an empty nodeWebhookURL, so that the saves go to the address in the
// posted conversation. Run it beside another load tool (bench/smartviewer's
// smartviewer_load) to see that the waiting relays do not slow other traffic.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/httpClient/backEnd.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
    uint16_t port = 0;
    int relays = 200;
    int delayMs = 3000;
    int threads = 2;
};

struct Counters {
    std::atomic<int> chatInFlight{0}, chatMost{0}, saved{0}, accepted{0}, refused{0};
    std::mutex mu;  // guards answerMicros
    std::vector<int64_t> answerMicros;
};

using Answer = std::function<awaitable<std::string>(const http::request<http::string_body>&)>;

// One keep-alive connection of a stand-in: every request gets 200 and the body `answer` gives.
awaitable<void> standInSession(tcp::socket socket, Answer answer) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = co_await answer(req);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
        if (wec || !res.keep_alive()) co_return;
    }
}

awaitable<void> standIn(tcp::acceptor& acceptor, Answer answer) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        asio::co_spawn(asio::make_strand(acceptor.get_executor()), standInSession(std::move(socket), answer),
                       asio::detached);
    }
}

// Posts one conversation on a new connection and notes how long brindle took to answer.
awaitable<void> postConversation(uint16_t port, const std::string& body, Counters& c) {
    auto begin = Clock::now();
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    const tcp::endpoint brindle{asio::ip::make_address("127.0.0.1"), port};
    auto [cec] = co_await stream.async_connect(brindle, asio::as_tuple(use_awaitable));
    if (cec) {
        ++c.refused;
        co_return;
    }
    http::request<http::string_body> req{http::verb::post, "/gpt-content-send", 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = body;
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(use_awaitable));
    auto [rec, rn] = co_await http::async_read(stream, buffer, res, asio::as_tuple(use_awaitable));
    if (wec || rec || res.result_int() != 200) {
        ++c.refused;
        co_return;
    }
    ++c.accepted;
    std::lock_guard lock(c.mu);
    c.answerMicros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
}

int64_t percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (flag == "--port") s.port = static_cast<uint16_t>(value);
        else if (flag == "--relays") s.relays = value;
        else if (flag == "--delay-ms") s.delayMs = value;
        else if (flag == "--threads") s.threads = value;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = parse(argc, argv);
    if (s.port == 0) {
        std::fprintf(stderr, "usage: %s --port PORT [--relays N] [--delay-ms D] [--threads T]\n", argv[0]);
        return 2;
    }
    asio::io_context io(s.threads);
    Counters c;
    const tcp::endpoint loopback{asio::ip::make_address("127.0.0.1"), 0};
    tcp::acceptor chat(io, loopback), suite(io, loopback);

    asio::co_spawn(io, standIn(chat, [&](const auto&) -> awaitable<std::string> {
        int now = ++c.chatInFlight;
        for (int m = c.chatMost.load(); now > m && !c.chatMost.compare_exchange_weak(m, now);) {
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(s.delayMs));
        co_await timer.async_wait(use_awaitable);
        --c.chatInFlight;
        co_return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"answer"}}]})";
    }), asio::detached);
    asio::co_spawn(io, standIn(suite, [&](const auto&) -> awaitable<std::string> {
        ++c.saved;
        co_return R"({"id":"saved-1","status":"ok"})";
    }), asio::detached);

    std::string doc = fmt::format(
        R"({{"data":{{"url":"http://127.0.0.1:{}/cgi-bin/tvxa/tvxargpt.cgi","session":"load-session",)"
        R"("token":"load-token","endpoint":"http://127.0.0.1:{}/v1/chat/completions","access_key":"k",)"
        R"("model":"m","messages":[{{"from":"user","content":"hello"}}]}}}})",
        suite.local_endpoint().port(), chat.local_endpoint().port());
    const std::string body = brindle::httpClient::QueryEscape(doc);

    std::vector<std::thread> threads;
    for (int i = 0; i < s.threads; ++i) threads.emplace_back([&] { io.run(); });
    const auto start = Clock::now();
    for (int i = 0; i < s.relays; ++i) {
        asio::co_spawn(asio::make_strand(io), postConversation(s.port, body, c), asio::detached);
    }
    const auto deadline = start + milliseconds(s.delayMs) + std::chrono::seconds(60);
    while (c.saved < s.relays && c.refused == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    const auto total = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    io.stop();
    for (auto& t : threads) t.join();

    std::lock_guard lock(c.mu);
    std::printf("relays=%d chat_delay=%dms accepted=%d refused=%d\n", s.relays, s.delayMs, c.accepted.load(),
                c.refused.load());
    std::printf("post answered in us: p50=%ld p99=%ld max=%ld\n", static_cast<long>(percentile(c.answerMicros, 0.5)),
                static_cast<long>(percentile(c.answerMicros, 0.99)), static_cast<long>(percentile(c.answerMicros, 1)));
    std::printf("chat requests waiting at once: %d\n", c.chatMost.load());
    std::printf("saved=%d after %ldms\n", c.saved.load(), static_cast<long>(total));
    return c.saved == s.relays ? 0 : 1;
}
