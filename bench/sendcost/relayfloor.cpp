// The latency floor of a fan-out relay on this machine: what a server that
// does nothing but relay could reach, against which a real one is judged.
//
// M presenters send a 100-byte message (its send time inside) at R per second
// each; each message reaches the A attendees of its meeting over loopback TCP.
// The relay is as lean as a relay can be: one thread per server CPU, each with
// its own epoll; every presenter has one connection to each relay thread, so a
// message needs no hand-over between threads, and each thread sends it, one
// call per attendee, to the attendees it owns (dealt round-robin, as a server
// deals connections to its io threads). There is no framing, parsing, queue or
// lock. Reader threads on the client CPUs drain the attendees' ends with epoll
// and record send-to-receipt latency after the warm-up; one more client thread
// sends the presenters' messages, all at the same moments or, with --spread,
// each presenter shifted by its share of the period.
//
// With --tls it is the floor for a TLS server: every connection speaks TLS 1.3
// (a certificate from a CA the tool makes at start, checked by the connecting
// ends), the relay decrypts each presenter's message and encrypts one record
// per attendee, and the readers decrypt; plain OpenSSL on the same non-blocking
// sockets and epoll loops. A record that does not go out whole counts as failed;
// its rest goes before the next record to that attendee.
//
//   relayfloor [-M meetings] [-A attendees] [-R rate] [-d seconds] [-w warm-up seconds]
//              [--server-cpus 0-3] [--client-cpus 4-7] [--spread] [--tls]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "../smartviewer/latencyHistogram.hpp"
#include "loopback.hpp"
#include "tlsLoopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessageBytes = 100;
constexpr const char* kTool = "relayfloor";

struct Options {
    int meetings = 10;
    int attendees = 100;
    double rate = 100;
    double seconds = 5;
    double warmUp = 1;
    std::vector<int> serverCpus{0, 1, 2, 3};
    std::vector<int> clientCpus{4, 5, 6, 7};
    bool spread = false;
    bool tls = false;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    loopback::Args args(kTool, argc, argv);
    for (std::string_view a; args.Next(a);) {
        if (a == "-M") o.meetings = std::atoi(args.Value().data());
        else if (a == "-A") o.attendees = std::atoi(args.Value().data());
        else if (a == "-R") o.rate = std::atof(args.Value().data());
        else if (a == "-d") o.seconds = std::atof(args.Value().data());
        else if (a == "-w") o.warmUp = std::atof(args.Value().data());
        else if (a == "--server-cpus") o.serverCpus = loopback::parseList(args.Value());
        else if (a == "--client-cpus") o.clientCpus = loopback::parseList(args.Value());
        else if (a == "--spread") o.spread = true;
        else if (a == "--tls") o.tls = true;
        else args.Unknown();
    }
    if (o.meetings < 1 || o.attendees < 1 || o.rate <= 0 || o.serverCpus.empty() || o.clientCpus.empty()) {
        std::fprintf(stderr, "relayfloor: need meetings, attendees, rate > 0 and CPUs for both sides\n");
        std::exit(2);
    }
    return o;
}

int64_t nowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// A connection's end is a socket (int) or TLS over one (tlsloopback::Stream);
// these overloads are all that differs between the two in the loops below.
template <class Fn>
void pollInput(const std::vector<int>& fds, const std::atomic<bool>& stop, Fn&& fn) {
    loopback::pollReads(fds, stop, fn);
}
template <class Fn>
void pollInput(const std::vector<tlsloopback::Stream>& streams, const std::atomic<bool>& stop, Fn&& fn) {
    tlsloopback::pollReads(streams, stop, fn);
}

// The relay's send to an attendee: never waits; false when the message did not go out whole.
bool sendMessage(int fd, const char* message) {
    return send(fd, message, kMessageBytes, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(kMessageBytes);
}
bool sendMessage(tlsloopback::Stream& attendee, const char* message) {
    return tlsloopback::sendRecord(attendee, message, kMessageBytes);
}

// A presenter's write: waits while the socket is full.
void writeMessage(int fd, const char* message) {
    if (write(fd, message, kMessageBytes) != ssize_t(kMessageBytes)) loopback::fail(kTool, "presenter write");
}
void writeMessage(tlsloopback::Stream& presenter, const char* message) {
    tlsloopback::writeRecord(presenter, message, kMessageBytes, kTool);
}

// What one relay thread owns: per meeting, the presenter's connection to it
// (its reading end) and the sending ends of its attendees.
template <class End>
struct RelayShare {
    std::vector<End> feeds;                  // by meeting
    std::vector<std::vector<End>> audience;  // by meeting
};

template <class End>
struct Setup {
    std::vector<RelayShare<End>> relays;       // by server thread
    std::vector<std::vector<End>> presenters;  // by meeting: the sending ends towards each relay thread
    std::vector<std::vector<End>> readers;     // by reader thread: attendees' reading ends
};

// `join` makes each connected pair into the ends the loops use: the sockets
// themselves, or TLS over them.
template <class Join>
auto connectAll(const Options& o, Join&& join) {
    using End = decltype(join(loopback::Pair{}).send);
    loopback::Listener listener(kTool);
    const size_t relays = o.serverCpus.size(), readers = o.clientCpus.size();
    Setup<End> s;
    s.relays.resize(relays);
    s.presenters.resize(o.meetings);
    s.readers.resize(readers);
    for (auto& r : s.relays) {
        r.feeds.resize(o.meetings);
        r.audience.resize(o.meetings);
    }
    size_t dealt = 0;
    for (int m = 0; m < o.meetings; ++m) {
        for (size_t t = 0; t < relays; ++t) {
            // The presenter writes to the connecting end; the relay reads the accepted one.
            auto p = join(loopback::connectPair(listener, kTool));
            s.presenters[m].push_back(p.read);
            s.relays[t].feeds[m] = p.send;
        }
        for (int a = 0; a < o.attendees; ++a, ++dealt) {
            auto p = join(loopback::connectPair(listener, kTool));
            s.relays[dealt % relays].audience[m].push_back(p.send);
            s.readers[dealt % readers].push_back(p.read);
        }
    }
    return s;
}

// One connection's bytes cut into messages: what a read brought is added, and
// each whole message goes to `fn`; one split across reads waits for its rest.
class messageStream {
public:
    template <class Fn>
    void Add(const char* data, size_t size, Fn&& fn) {
        bytes_.insert(bytes_.end(), data, data + size);
        size_t used = 0;
        for (; bytes_.size() - used >= kMessageBytes; used += kMessageBytes) fn(bytes_.data() + used);
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(used));
    }

private:
    std::vector<char> bytes_;
};

// Relays every whole message from its presenters' feeds to its attendees.
template <class End>
void relayLoop(RelayShare<End>& share, int index, const Options& o, const std::atomic<bool>& stop,
               std::atomic<double>& cpu, std::atomic<uint64_t>& failedSends) {
    loopback::pin(o.serverCpus, index);
    std::vector<messageStream> feeds(share.feeds.size());
    uint64_t failed = 0;
    const double start = loopback::threadCpuSeconds();
    pollInput(share.feeds, stop, [&](size_t m, const char* data, size_t size) {
        feeds[m].Add(data, size, [&](const char* message) {
            for (auto& attendee : share.audience[m]) {
                if (!sendMessage(attendee, message)) ++failed;
            }
        });
    });
    cpu.store(loopback::threadCpuSeconds() - start);
    failedSends.fetch_add(failed);
}

struct ReaderTally {
    LatencyHistogram latency;
    uint64_t received = 0;  // measured messages
    double cpu = 0;
};

// Drains its attendees; messages sent from `measureFrom` on count.
template <class End>
void readLoop(const std::vector<End>& ends, int index, const Options& o, int64_t measureFrom,
              const std::atomic<bool>& stop, ReaderTally& tally) {
    loopback::pin(o.clientCpus, index);
    std::vector<messageStream> attendees(ends.size());
    const double start = loopback::threadCpuSeconds();
    pollInput(ends, stop, [&](size_t c, const char* data, size_t size) {
        const int64_t now = nowNanos();  // one receipt time for everything this read brought
        attendees[c].Add(data, size, [&](const char* message) {
            int64_t sent;
            std::memcpy(&sent, message, sizeof sent);
            if (sent < measureFrom) return;
            tally.latency.Add((now - sent) / 1000);
            ++tally.received;
        });
    });
    tally.cpu = loopback::threadCpuSeconds() - start;
}

// Sends every presenter's messages at its times until `until`; returns the measured ones sent.
template <class End>
uint64_t presentLoop(Setup<End>& s, const Options& o, int64_t measureFrom, int64_t until, double& cpu) {
    loopback::pin(o.clientCpus, 0);
    const int64_t period = static_cast<int64_t>(1e9 / o.rate);
    std::vector<int64_t> next(o.meetings, nowNanos());
    if (o.spread)
        for (int m = 0; m < o.meetings; ++m) next[m] += period * m / o.meetings;
    char message[kMessageBytes] = {};
    uint64_t measured = 0;
    const double start = loopback::threadCpuSeconds();
    for (;;) {
        int first = 0;
        for (int m = 1; m < o.meetings; ++m)
            if (next[m] < next[first]) first = m;
        if (next[first] >= until) break;
        const int64_t wait = next[first] - nowNanos();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        const int64_t sent = nowNanos();
        std::memcpy(message, &sent, sizeof sent);
        for (auto& presenter : s.presenters[first]) writeMessage(presenter, message);
        if (sent >= measureFrom) ++measured;
        next[first] += period;
    }
    cpu = loopback::threadCpuSeconds() - start;
    return measured;
}

// Runs the load over the connections and prints what arrived and what it cost.
template <class End>
void run(const Options& o, Setup<End>& s) {
    const size_t relays = o.serverCpus.size(), readers = o.clientCpus.size();
    const int64_t measureFrom = nowNanos() + static_cast<int64_t>(o.warmUp * 1e9);
    const int64_t until = measureFrom + static_cast<int64_t>(o.seconds * 1e9);

    std::atomic<bool> stopRelays{false}, stopReaders{false};
    std::atomic<uint64_t> failedSends{0};
    std::vector<std::atomic<double>> relayCpu(relays);
    std::vector<ReaderTally> tallies(readers);
    std::vector<std::thread> relayThreads, readerThreads;
    for (size_t t = 0; t < relays; ++t)
        relayThreads.emplace_back([&, t] { relayLoop(s.relays[t], int(t), o, stopRelays, relayCpu[t], failedSends); });
    for (size_t r = 0; r < readers; ++r)
        readerThreads.emplace_back([&, r] { readLoop(s.readers[r], int(r), o, measureFrom, stopReaders, tallies[r]); });

    double presentCpu = 0;
    const uint64_t measuredSent = presentLoop(s, o, measureFrom, until, presentCpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last ones arrive
    stopRelays = true;
    for (auto& t : relayThreads) t.join();
    stopReaders = true;
    for (auto& t : readerThreads) t.join();

    LatencyHistogram latency;
    uint64_t received = 0;
    double readCpu = 0, serverCpu = 0;
    for (auto& t : tallies) {
        latency.Merge(t.latency);
        received += t.received;
        readCpu += t.cpu;
    }
    for (auto& c : relayCpu) serverCpu += c.load();
    const double expected = double(measuredSent) * o.attendees;
    std::printf("meetings=%d attendees=%d rate=%g/s %s relay threads=%zu reader threads=%zu seconds=%g%s\n",
                o.meetings, o.attendees, o.rate, o.spread ? "spread" : "together", relays, readers, o.seconds,
                o.tls ? " TLS 1.3" : "");
    std::printf("%12s %9s %8s %8s %8s %8s %8s %8s %8s\n", "delivered/s", "arrived%", "p50us", "p99us", "p99.9us",
                "maxus", "srvCPU", "genCPU", "failed");
    std::printf("%12.0f %9.3f %8llu %8llu %8llu %8llu %8.2f %8.2f %8llu\n", double(received) / o.seconds,
                expected > 0 ? 100.0 * double(received) / expected : 0.0,
                static_cast<unsigned long long>(latency.Percentile(0.5)),
                static_cast<unsigned long long>(latency.Percentile(0.99)),
                static_cast<unsigned long long>(latency.Percentile(0.999)),
                static_cast<unsigned long long>(latency.Max()), serverCpu / (o.seconds + o.warmUp + 0.5),
                (readCpu + presentCpu) / (o.seconds + o.warmUp + 0.5), static_cast<unsigned long long>(failedSends.load()));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    if (!o.tls) {
        auto s = connectAll(o, [](const loopback::Pair& p) { return p; });
        run(o, s);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2): a peer gone is an error, not the end
    tlsloopback::Tls tls(kTool);
    auto s = connectAll(o, [&](const loopback::Pair& p) { return tls.Handshake(p); });
    run(o, s);
    return 0;
}
