// Load tool: N requests through the back-end client at once, each answered by a
// loopback stand-in after D ms, while a probe measures how late a 1 ms timer
// fires on the io threads (it would be late if anything blocked them).
//
//   httpClient_inflight_bench [--requests N] [--delay-ms D] [--threads T] [--rounds R]
//
// Printed: the time until every answer arrived, the most requests out at once,
// the probe's worst lateness and the process's peak RSS. With R rounds the N
// requests go R times, and the heap in use after each round shows whether
// finished requests leave anything behind (the first round also fills the
// client's connection pool).
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/pkg/config/config.hpp"

namespace asio = boost::asio;
using namespace brindle;
using namespace std::chrono;

namespace {

struct Settings {
    int requests = 2000;
    int delayMs = 500;
    int threads = 4;
    int rounds = 1;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        int v = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--requests")) s.requests = v;
        if (!std::strcmp(argv[i], "--delay-ms")) s.delayMs = v;
        if (!std::strcmp(argv[i], "--threads")) s.threads = v;
        if (!std::strcmp(argv[i], "--rounds")) s.rounds = v;
    }
    return s;
}

std::atomic<int> out{0}, mostOut{0}, failed{0}, done{0};
std::atomic<long> worstLateUs{0};

// The request is built by the caller: braced lists inside a coroutine trip g++ 12.
asio::awaitable<void> one(httpClient::Request request) {
    int now = ++out;
    for (int seen = mostOut; now > seen && !mostOut.compare_exchange_weak(seen, now);) {
    }
    auto got = co_await httpClient::Do(std::move(request));
    --out;
    if (got.err || got.value.status != 200) ++failed;
    ++done;
}

asio::awaitable<void> probe(int total) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (done < total) {
        auto start = steady_clock::now();
        timer.expires_after(milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        long late = duration_cast<microseconds>(steady_clock::now() - start - milliseconds(1)).count();
        for (long seen = worstLateUs; late > seen && !worstLateUs.compare_exchange_weak(seen, late);) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = parse(argc, argv);
    testhttp::TestServer suite([&](const testhttp::RecordedRequest&) {
        testhttp::Reply r = testhttp::Reply::JSON(200, R"({"status":"ok"})");
        r.delay = milliseconds(s.delayMs);
        return r;
    });
    httpClient::SetUpHttpClient();

    asio::io_context io;
    double seconds = 0;
    for (int round = 1; round <= s.rounds; ++round) {
        auto start = steady_clock::now();
        for (int i = 0; i < s.requests; ++i)
            asio::co_spawn(io, one({"GET", suite.URL("/cgi-bin/app.cgi?n=" + std::to_string(i)), {}, ""}),
                           asio::detached);
        asio::co_spawn(io, probe(s.requests * round), asio::detached);
        std::vector<std::thread> threads;
        for (int i = 0; i < s.threads; ++i) threads.emplace_back([&] { io.run(); });
        for (auto& t : threads) t.join();
        io.restart();
        suite.ClearRequests();  // the stand-in's record of every request is not the client's
        seconds = duration<double>(steady_clock::now() - start).count();
        if (s.rounds > 1) fmt::print("round {}: heap in use {} KiB\n", round, mallinfo2().uordblks / 1024);
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("requests {} delay {} ms io threads {}: all answered in {:.3f} s, most out at once {}, failed {}, "
               "worst 1 ms timer lateness {:.1f} ms, peak RSS {} MiB\n",
               s.requests, s.delayMs, s.threads, seconds, mostOut.load(), failed.load(), worstLateUs / 1000.0,
               usage.ru_maxrss / 1024);
    return failed == 0 ? 0 : 1;
}
