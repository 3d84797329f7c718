// What one send costs on this machine: the floor under any fan-out server here.
//
// N loopback TCP connections. Sender threads (pinned to --send-cpus) write k
// frames of S bytes per call to each of their connections in turn, as fast as
// they can; reader threads (pinned to --read-cpus) drain the other ends with
// epoll. For each k it prints calls/s, frames/s and the senders' CPU time per
// call and per frame. On loopback the receiver's TCP work and its wake-up run
// inside the sender's call, so the sender's CPU is what a server pays per
// delivery when every delivery is its own call (k = 1), and what batching buys.
//
//   sendcost [-n connections] [-s frame bytes] [-t sender threads] [-r reader threads]
//            [-d seconds per row] [--send-cpus 0-3] [--read-cpus 4-7]
//            [--frames 1,2,4,8,16,32,64] [--block] [--nagle]
//
// --block copies a call's frames into one buffer (one iovec) instead of one
// iovec per frame; --nagle leaves Nagle's algorithm on (off by default, as on
// the server's accepted connections).
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

struct Options {
    int connections = 1000;
    size_t frameBytes = 100;
    int senders = 4;
    int readers = 4;
    double seconds = 3;
    std::vector<int> sendCpus{0, 1, 2, 3};
    std::vector<int> readCpus{4, 5, 6, 7};
    std::vector<int> frames{1, 2, 4, 8, 16, 32, 64};
    bool block = false;
    bool nagle = false;
};

using loopback::Pair;
using loopback::parseList;
using loopback::pin;
using loopback::threadCpuSeconds;

[[noreturn]] void fail(const char* what) { loopback::fail("sendcost", what); }

Options parseOptions(int argc, char** argv) {
    Options o;
    loopback::Args args("sendcost", argc, argv);
    for (std::string_view a; args.Next(a);) {
        if (a == "-n") o.connections = std::atoi(args.Value().data());
        else if (a == "-s") o.frameBytes = std::strtoul(args.Value().data(), nullptr, 10);
        else if (a == "-t") o.senders = std::atoi(args.Value().data());
        else if (a == "-r") o.readers = std::atoi(args.Value().data());
        else if (a == "-d") o.seconds = std::atof(args.Value().data());
        else if (a == "--send-cpus") o.sendCpus = parseList(args.Value());
        else if (a == "--read-cpus") o.readCpus = parseList(args.Value());
        else if (a == "--frames") o.frames = parseList(args.Value());
        else if (a == "--block") o.block = true;
        else if (a == "--nagle") o.nagle = true;
        else args.Unknown();
    }
    if (o.connections < o.senders || o.senders < 1 || o.readers < 1 || o.frameBytes == 0) {
        std::fprintf(stderr, "sendcost: need connections >= senders >= 1, readers >= 1, frame bytes > 0\n");
        std::exit(2);
    }
    return o;
}

// N connected pairs over 127.0.0.1; the sending ends are non-blocking.
std::vector<Pair> connectPairs(const Options& o) {
    loopback::Listener listener("sendcost");
    std::vector<Pair> pairs(o.connections);
    for (auto& p : pairs) p = loopback::connectPair(listener, "sendcost", o.nagle);
    return pairs;
}

// Drains its share of the reading ends until told to stop.
void readLoop(const std::vector<Pair>& pairs, int index, const Options& o, const std::atomic<bool>& stop,
              std::atomic<double>& cpu) {
    pin(o.readCpus, index);
    std::vector<int> fds;
    for (size_t i = index; i < pairs.size(); i += o.readers) fds.push_back(pairs[i].read);
    const double start = threadCpuSeconds();
    loopback::pollReads(fds, stop, [](size_t, const char*, size_t) {});
    cpu.store(threadCpuSeconds() - start);
}

struct Tally {
    uint64_t calls = 0;
    uint64_t frames = 0;
    uint64_t wouldBlock = 0;
    double cpu = 0;
};

// Writes k frames per call to each of its connections in turn until the deadline.
Tally sendLoop(const std::vector<Pair>& pairs, int index, int k, const Options& o,
               std::chrono::steady_clock::time_point deadline) {
    pin(o.sendCpus, index);
    std::vector<char> frame(o.frameBytes, 'x');
    std::vector<char> block(o.frameBytes * k, 'x');
    std::vector<iovec> iov(k);
    for (auto& v : iov) v = {frame.data(), frame.size()};
    iovec whole{block.data(), block.size()};
    const size_t callBytes = o.frameBytes * k;

    Tally t;
    const double start = threadCpuSeconds();
    while (std::chrono::steady_clock::now() < deadline) {
        for (size_t i = index; i < pairs.size(); i += o.senders) {
            ssize_t n = o.block ? writev(pairs[i].send, &whole, 1) : writev(pairs[i].send, iov.data(), k);
            if (n < 0) {
                if (errno != EAGAIN) fail("writev");
                ++t.wouldBlock;
                continue;
            }
            ++t.calls;
            // A short write leaves the tail unsent; the reader only counts bytes, so
            // frames are counted as whole frames written.
            t.frames += size_t(n) == callBytes ? k : size_t(n) / o.frameBytes;
        }
    }
    t.cpu = threadCpuSeconds() - start;
    return t;
}

Tally runRow(const std::vector<Pair>& pairs, int k, const Options& o) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.seconds));
    std::vector<Tally> tallies(o.senders);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.senders; ++i)
        threads.emplace_back([&, i] { tallies[i] = sendLoop(pairs, i, k, o, deadline); });
    for (auto& t : threads) t.join();
    Tally sum;
    for (auto& t : tallies) {
        sum.calls += t.calls;
        sum.frames += t.frames;
        sum.wouldBlock += t.wouldBlock;
        sum.cpu += t.cpu;
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    auto pairs = connectPairs(o);
    std::printf("connections=%d frame bytes=%zu senders=%d readers=%d seconds=%.1f %s %s\n", o.connections,
                o.frameBytes, o.senders, o.readers, o.seconds, o.block ? "one block per call" : "one iovec per frame",
                o.nagle ? "nagle on" : "nodelay");
    std::printf("%7s %12s %12s %8s %10s %10s %10s %9s\n", "frames", "calls/s", "frames/s", "sendCPU", "us/call",
                "us/frame", "readCPU", "EAGAIN%");
    for (int k : o.frames) {
        if (k < 1) continue;
        std::atomic<bool> stop{false};
        std::vector<std::atomic<double>> readCpu(o.readers);
        std::vector<std::thread> readers;
        for (int i = 0; i < o.readers; ++i)
            readers.emplace_back([&, i] { readLoop(pairs, i, o, stop, readCpu[i]); });
        const Tally t = runRow(pairs, k, o);
        stop = true;
        for (auto& r : readers) r.join();
        double readSeconds = 0;
        for (auto& c : readCpu) readSeconds += c.load();
        const double attempts = double(t.calls + t.wouldBlock);
        std::printf("%7d %12.0f %12.0f %8.2f %10.2f %10.2f %10.2f %9.1f\n", k, t.calls / o.seconds,
                    t.frames / o.seconds, t.cpu / o.seconds, t.calls ? t.cpu * 1e6 / t.calls : 0.0,
                    t.frames ? t.cpu * 1e6 / t.frames : 0.0, readSeconds / o.seconds,
                    attempts > 0 ? 100.0 * t.wouldBlock / attempts : 0.0);
        std::fflush(stdout);
    }
    for (auto& p : pairs) {
        close(p.send);
        close(p.read);
    }
    return 0;
}
