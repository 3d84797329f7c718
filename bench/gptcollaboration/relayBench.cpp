// Load tool: many assistant relays wait on a slow chat service while other
// traffic runs on the same io threads.
//
//   relayBench [--relays N] [--delay-ms D] [--threads T] [--pages P] [--fanout-ms F]
//
// N conversations are posted to the /gpt-content-send handler at once; the chat
// service (a scripted stand-in behind the outbound client's seam) answers each
// after D ms. Meanwhile a fan-out sends one notice every F ms to the P pages of
// another user, and a probe measures how late a 1 ms timer fires on the io
// threads. Printed: how long the handler took to answer, how many relays waited
// at once, the fan-out's and the probe's latencies, and the relays' total time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/internal/gptcollaboration/httpAPI.hpp"
#include "brindle/internal/gptcollaboration/notice.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace asio = boost::asio;
using namespace brindle;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

struct Settings {
    int relays = 200;
    int delayMs = 2000;
    int threads = 4;
    int pages = 100;
    int fanoutMs = 1;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (flag == "--relays") s.relays = value;
        else if (flag == "--delay-ms") s.delayMs = value;
        else if (flag == "--threads") s.threads = value;
        else if (flag == "--pages") s.pages = value;
        else if (flag == "--fanout-ms") s.fanoutMs = value;
    }
    return s;
}

// Latencies gathered from several threads.
class Samples {
public:
    void Add(Clock::duration d) {
        std::lock_guard lock(mu_);
        values_.push_back(duration_cast<microseconds>(d).count());
    }
    std::string Summary() {
        std::lock_guard lock(mu_);
        if (values_.empty()) return "none";
        std::sort(values_.begin(), values_.end());
        auto at = [&](double q) { return values_[static_cast<size_t>(q * static_cast<double>(values_.size() - 1))]; };
        return fmt::format("n={} p50={}us p99={}us max={}us", values_.size(), at(0.5), at(0.99), values_.back());
    }

private:
    std::mutex mu_;  // guards values_
    std::vector<long> values_;
};

std::string conversation() {
    std::string doc = R"({"data":{"session":"bench-session","token":"bench-token",)"
                      R"("endpoint":"https://chat.bench.test/v1/chat/completions","access_key":"k","model":"m",)"
                      R"("messages":[{"from":"user","content":"hello"}]}})";
    return httpClient::QueryEscape(doc);
}

helper::HttpRequest post(const std::string& body) {
    helper::HttpRequest r;
    r.method = "POST";
    r.path = "/gpt-content-send";
    r.headers = {{"Content-Length", std::to_string(body.size())}};
    r.body = body;
    return r;
}

std::vector<std::shared_ptr<types::MemorySession>> registerPages(gptcollaboration::Dataset& d, const std::string& user,
                                                                 const std::string& session, int n) {
    std::vector<std::shared_ptr<types::MemorySession>> pages;
    for (int i = 0; i < n; ++i) {
        auto page = std::make_shared<types::MemorySession>(fmt::format("127.0.0.1:{}", 10000 + i));
        gptcollaboration::dataset::Register(d, page, user, session);
        pages.push_back(page);
    }
    return pages;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = parse(argc, argv);
    config::Set("nodeWebhookURL", "http://127.0.0.1:1/cgi-bin/tvxa/webhook.cgi");

    std::atomic<int> inFlight{0}, most{0};
    const auto delay = milliseconds(s.delayMs);
    httpClient::SetTransportsForTest(
        [](httpClient::Request) -> asio::awaitable<Result<httpClient::Response>> {
            co_return Result<httpClient::Response>{{200, {}, R"({"id":"a1","status":"ok"})"}, {}};
        },
        [&](httpClient::Request) -> asio::awaitable<Result<httpClient::Response>> {
            int now = ++inFlight;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
            --inFlight;
            co_return Result<httpClient::Response>{{200, {}, R"({"choices":[{"message":{"content":"hi"}}]})"}, {}};
        });

    gptcollaboration::Dataset dataset;
    auto asking = registerPages(dataset, "asker", "bench-session", 1);
    auto others = registerPages(dataset, "other", "other-session", s.pages);

    asio::io_context io(s.threads);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < s.threads; ++i) threads.emplace_back([&] { io.run(); });

    Samples answers, fanouts, lag;
    std::atomic<bool> done{false};
    const auto start = Clock::now();

    // Other traffic: a notice to every page of another user, and the timer probe.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        nlohmann::json notice = {{"action", "completed_answer_from_gpt"}, {"status", "ok"}, {"id", "x"}};
        while (!done) {
            auto begin = Clock::now();
            gptcollaboration::notice::ToUser(dataset, "other-session", notice);
            fanouts.Add(Clock::now() - begin);
            for (auto& p : others) p->Take();
            t.expires_after(milliseconds(s.fanoutMs));
            co_await t.async_wait(asio::use_awaitable);
        }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!done) {
            auto due = Clock::now() + milliseconds(1);
            t.expires_at(due);
            co_await t.async_wait(asio::use_awaitable);
            lag.Add(Clock::now() - due);
        }
    }, asio::detached);

    const std::string body = conversation();
    for (int i = 0; i < s.relays; ++i) {
        asio::co_spawn(io, [&, begin = Clock::now()]() -> asio::awaitable<void> {
            auto request = post(body);
            auto response = co_await gptcollaboration::httpAPI::OnReceiveRequestToGPT(dataset, std::move(request));
            if (response.status == 200) answers.Add(Clock::now() - begin);
        }, asio::detached);
    }

    // The relays are done when the asking user's page has every notice.
    size_t notices = 0;
    while (notices < static_cast<size_t>(s.relays) && Clock::now() - start < delay + seconds(30)) {
        std::this_thread::sleep_for(milliseconds(5));
        notices = asking[0]->Written().size();
    }
    const auto total = Clock::now() - start;
    done = true;
    work.reset();
    for (auto& t : threads) t.join();
    httpClient::SetTransportsForTest({}, {});

    fmt::print("relays={} chat_delay={}ms io_threads={} fanout_pages={}\n", s.relays, s.delayMs, s.threads, s.pages);
    fmt::print("http answer latency:      {}\n", answers.Summary());
    fmt::print("relays waiting at once:   {}\n", most.load());
    fmt::print("notices to the asker:     {}\n", notices);
    fmt::print("all relays done after:    {}ms\n", duration_cast<milliseconds>(total).count());
    fmt::print("fan-out to {} pages:     {}\n", s.pages, fanouts.Summary());
    fmt::print("1ms timer lateness:       {}\n", lag.Summary());
    return notices == static_cast<size_t>(s.relays) ? 0 : 1;
}
