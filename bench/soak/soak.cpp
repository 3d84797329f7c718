// Churn soak against the real server: thousands of clients on /vode,
// /signaling and /gpt-collaboration connect, authenticate, join, send and go
// away (cleanly, abruptly, during the upgrade, silently or before
// authenticating) for a bounded time. The server runs in a forked child with
// short keep-alive timings, so that its pong deadline fires within the run; the
// suite's web application is a loopback stand-in.
//
//   soak [--seconds 180] [--clients 2000] [--hold-ms 3000]
//        [--modules vode=50,signaling=35,gpt=15]
//        [--endings clean=50,abrupt=20,handshake=15,silent=10,idle=5]
//        [--group 10] [--ping-ms 1000] [--pong-ms 3000] [--threads 4] [--sample 5] [--drain 15]
//        [--seed 1] [--no-logs]
//
// Prints the server's RSS and open file descriptors (and how many of them are
// client connections) every --sample seconds, then, once every client has
// left (waiting up to --drain seconds for the server to forget them), the sizes
// of the hub's and the modules' registries. Exits with 1 when a
// registry or a client connection outlived the clients, 2 when the server
// could not be started.
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "brindle/internal/execution/execution.hpp"
#include "clients.hpp"
#include "registries.hpp"
#include "serverChild.hpp"
#include "standIn.hpp"
#include "watch.hpp"

namespace {

namespace asio = boost::asio;
using namespace brindle::soak;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The two weight arrays are relative shares and need not add up to 100, since draw divides by
// their sum.
struct Settings {
    int seconds = 180;
    int clients = 2000;  // at once
    int holdMs = 3000;   // the longest stay of a joined client
    std::array<int, kModules> modules{50, 35, 15};
    std::array<int, kEndings> endings{50, 20, 15, 10, 5};
    int group = 10;  // clients of one slot range that share a meeting
    int pingMs = 1000;
    int pongMs = 3000;
    int threads = 4;
    int sample = 5;
    int drain = 15;  // how long the server may take to forget the clients once all have gone
    unsigned seed = 1;
    bool logs = true;
};

// "a=1,b=2" into the weights of the names, in the order of `names`.
template <size_t N>
bool parseWeights(const std::string& text, const std::array<const char*, N>& names, std::array<int, N>& weights) {
    // Names left out of the text end with weight 0, so an option replaces the whole default mix:
    // "vode=1,gpt=1" gives each of the two half of the clients and /signaling none.
    weights.fill(0);
    size_t at = 0;
    while (at < text.size()) {
        // For "vode=50,gpt=15" the first comma is at 7, so the piece is "vode=50" and the search
        // goes on at 8. No comma follows there, so the rest is the last piece and `at` moves to
        // the end of the text.
        size_t comma = text.find(',', at);
        std::string piece = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? text.size() : comma + 1;
        size_t eq = piece.find('=');
        bool known = false;
        // A piece without '=' skips this loop, stays unknown and makes the whole option fail, as a
        // misspelt name does.
        for (size_t i = 0; i < N && eq != std::string::npos; ++i) {
            if (piece.substr(0, eq) == names[i]) {
                weights[i] = std::stoi(piece.substr(eq + 1));
                known = true;
            }
        }
        if (!known) return false;
    }
    return true;
}

// The order must match the enum: a weight's index is cast straight to a Module or Ending in slot,
// and printTally uses the same index for the names.
const std::array<const char*, kModules> kModuleNames{Name(Module::Vode), Name(Module::Signaling),
                                                     Name(Module::Assistant)};
const std::array<const char*, kEndings> kEndingNames{Name(Ending::Clean), Name(Ending::Abrupt),
                                                     Name(Ending::Handshake), Name(Ending::Silent),
                                                     Name(Ending::Idle)};

bool parse(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--no-logs") {
            s.logs = false;
            continue;
        }
        // Every option from here on takes the next argument as its value, so one that stands last
        // without a value is refused.
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (k == "--seconds") s.seconds = std::stoi(v);
        else if (k == "--clients") s.clients = std::stoi(v);
        else if (k == "--hold-ms") s.holdMs = std::stoi(v);
        else if (k == "--modules") { if (!parseWeights(v, kModuleNames, s.modules)) return false; }
        else if (k == "--endings") { if (!parseWeights(v, kEndingNames, s.endings)) return false; }
        else if (k == "--group") s.group = std::max(1, std::stoi(v));
        else if (k == "--ping-ms") s.pingMs = std::stoi(v);
        else if (k == "--pong-ms") s.pongMs = std::stoi(v);
        else if (k == "--threads") s.threads = std::max(1, std::stoi(v));
        else if (k == "--sample") s.sample = std::max(1, std::stoi(v));
        else if (k == "--drain") s.drain = std::max(0, std::stoi(v));
        else if (k == "--seed") s.seed = static_cast<unsigned>(std::stoul(v));
        else return false;
    }
    return true;
}

// ---- the clients' side -----------------------------------------------------------

struct Tally {
    // Indexed by module, then ending. Atomics let clients on different threads count without the
    // mutex, which only the map of reasons needs.
    std::array<std::array<std::atomic<int64_t>, kEndings>, kModules> started{}, failed{};
    std::atomic<int64_t> active{0};
    std::mutex mu;  // guards reasons; written by every client that fails
    std::map<std::string, int64_t> reasons;

    // Called after every client; an empty text means success and leaves the tally as it is. Equal
    // failure texts share one entry, so the map grows with the number of distinct reasons.
    void Record(const Plan& p, const std::string& failure) {
        if (failure.empty()) return;
        ++failed[static_cast<size_t>(p.module)][static_cast<size_t>(p.ending)];
        std::lock_guard lock(mu);
        ++reasons[failure];
    }
    // Adds up separate loads while clients may still be starting, so during the run the sum is a
    // close figure and not one instant's exact state.
    int64_t Started() const {
        int64_t n = 0;
        for (const auto& row : started) for (const auto& v : row) n += v;
        return n;
    }
    int64_t Failed() const {
        int64_t n = 0;
        for (const auto& row : failed) for (const auto& v : row) n += v;
        return n;
    }
};

// Shared by reference among all slot coroutines. main declares it before the io_context, so
// coroutines still suspended at the end are destroyed while it is alive.
struct Run {
    const Settings& settings;
    Target target;
    Tally tally;
    std::atomic<bool> stopping{false};
};

// Returns an index with probability weight / sum: the weights 50, 35, 15 give index 1 in 35 of 100
// draws on average.
template <size_t N>
size_t draw(std::mt19937& rng, const std::array<int, N>& weights) {
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    return pick(rng);
}

// One place among the clients: a page after page, each with its own plan.
asio::awaitable<void> slot(Run& run, int index) {
    const Settings& s = run.settings;
    // Each slot has its own generator, so no lock is needed and the same seed gives a slot the
    // same sequence of plans. With seed 1, slot 3 starts from 7922. How many plans it gets through
    // still depends on timing.
    std::mt19937 rng(s.seed * 7919u + static_cast<unsigned>(index));
    // With 2000 clients, slot 500 waits 500 ms. The long long factor keeps the product from
    // overflowing int at high indices.
    asio::steady_timer ramp(co_await asio::this_coro::executor);
    // Spread the first connects over two seconds.
    ramp.expires_after(milliseconds(2000LL * index / std::max(1, s.clients)));
    co_await ramp.async_wait(asio::as_tuple(asio::use_awaitable));
    std::uniform_int_distribution<int> hold(0, std::max(0, s.holdMs));
    // The flag is looked at only between pages: a client under way plays its plan to the end,
    // which is why main waits for `active` to reach 0.
    while (!run.stopping) {
        Plan p;
        p.module = static_cast<Module>(draw(rng, s.modules));
        p.ending = static_cast<Ending>(draw(rng, s.endings));
        p.slot = index;
        // With groups of 10, slots 20 to 29 share meeting 2 and slot 20 leads it. The module is
        // drawn anew for each plan, so at a given moment the slots of a range may be spread over
        // different modules.
        p.meeting = index / s.group;
        p.leader = index % s.group == 0;
        p.variant = static_cast<int>(rng() % 60);
        p.hold = milliseconds(hold(rng));
        ++run.tally.started[static_cast<size_t>(p.module)][static_cast<size_t>(p.ending)];
        ++run.tally.active;
        std::string failure = co_await Play(run.target, p);
        --run.tally.active;
        run.tally.Record(p, failure);
    }
}

// ---- the server's side -----------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int requests = -1;  // the soak writes here to ask for the registries
    int answers = -1;
};

// Both pipes are made before the fork so that parent and child each inherit them. If a pipe cannot
// be made, the returned Child keeps pid -1, which main takes as a failed start.
Child startServer(const Settings& s, const std::filesystem::path& dir, uint16_t port,
                  const brindle::testhttp::TestServer& suite) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
    brindle::integratedServer::HubSettings hub;
    hub.pingPeriod = milliseconds(s.pingMs);
    hub.pongWait = milliseconds(s.pongMs);
    hub.writeWait = milliseconds(2000);
    hub.closeWait = milliseconds(1000);
    bool logs = s.logs;
    brindle::bench::ChildServer spec{
        .config = {{"nodePort", std::to_string(port)},
                   {"nodeAllowHosts", "localhost"},
                   {"gptHTTPTimeout", "60"},
                   {"AllWebSocketLog", "off"},
                   {"vodeCGIURL", suite.URL(kVodePath)},
                   {"nodeWebhookURL", suite.URL(kWebhookPath)},
                   {"LogDir", (dir / "log").string()},
                   {"LogRotateTime", "day"},
                   {"FileRetentionPeriod", "14"}},
        .hub = hub,
        .prepare =
            [logs, requests = toChild[0], answers = fromChild[1]](brindle::integratedServer::IntegratedServer& server) {
                if (logs) (void)brindle::execution::SetUpLogger(false);
                // Has to start inside the child: a fork carries over only the calling thread, and
                // the registries to be read live in the child's memory.
                StartReporter(server, requests, answers);
            }};
    Child child;
    child.pid = brindle::bench::ForkServer(std::move(spec));
    close(toChild[0]);
    // Once the parent's copy of this write end is closed, a child that dies ends the pipe, and a
    // pending Ask fails at once instead of waiting out its timeout.
    close(fromChild[1]);
    child.requests = toChild[1];
    child.answers = fromChild[0];
    return child;
}

// One row of the printed curve. `live` stays 0 when the server did not answer, so a 0 there alone
// does not prove an empty hub.
struct Sample {
    double seconds = 0;
    ProcessView view;
    uint64_t live = 0;
    int64_t started = 0, active = 0;
};

void printSample(const Sample& m) {
    std::printf("%7.1f %10ld %6ld %8ld %8ld %8lu %9ld %8ld\n", m.seconds, m.view.rssKiB, m.view.fds,
                m.view.clientSockets, m.view.backEndSockets, static_cast<unsigned long>(m.live), m.started,
                m.active);
    std::fflush(stdout);
}

// Lifts the soft limit to the hard one, which needs no privilege. If that fails, the run goes on
// with the old limit.
void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void printTally(Tally& tally) {
    std::printf("\nclients by module and ending (started / failed):\n");
    for (int m = 0; m < kModules; ++m) {
        std::printf("  %-10s", kModuleNames[static_cast<size_t>(m)]);
        for (int e = 0; e < kEndings; ++e) {
            std::printf(" %s=%ld/%ld", kEndingNames[static_cast<size_t>(e)],
                        tally.started[static_cast<size_t>(m)][static_cast<size_t>(e)].load(),
                        tally.failed[static_cast<size_t>(m)][static_cast<size_t>(e)].load());
        }
        std::printf("\n");
    }
    std::lock_guard lock(tally.mu);
    std::vector<std::pair<int64_t, std::string>> top;
    for (const auto& [text, n] : tally.reasons) top.emplace_back(n, text);
    // Sorting through reverse iterators puts the largest pair first, so the most frequent reasons
    // lead and the cut to 12 drops the rarest.
    std::sort(top.rbegin(), top.rend());
    if (top.size() > 12) top.resize(12);
    for (const auto& [n, text] : top) std::printf("  %ld x %s\n", n, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr, "usage: see the comment at the top of bench/soak/soak.cpp\n");
        return 2;
    }
    // Must come before startServer: the child inherits the limit across the fork, and a connection
    // takes a descriptor in both processes.
    raiseFileLimit();
    auto dir = std::filesystem::temp_directory_path() / fmt::format("brindle-soak-{}", getpid());
    std::filesystem::create_directories(dir);

    // Built before the child because its URLs go into the server's configuration.
    brindle::testhttp::TestServer suite(SuiteAnswer);
    uint16_t port = brindle::bench::FreePort();
    Child child = startServer(s, dir, port, suite);
    if (child.pid <= 0 || !brindle::bench::WaitForPort(port)) {
        std::fprintf(stderr, "the server did not start listening on %u\n", port);
        brindle::bench::StopChild(child.pid);
        return 2;
    }
    std::this_thread::sleep_for(milliseconds(300));
    auto look = [&] { return Look(child.pid, port, suite.Port()); };
    auto start = Clock::now();
    auto sample = [&](Run& run) {
        Sample m;
        m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m.view = look();
        // Ask is called from the main thread alone; two callers at once could take each other's
        // replies from the pipe.
        if (auto r = Ask(child.requests, child.answers)) m.live = r->hubLive;
        m.started = run.tally.Started();
        m.active = run.tally.active;
        return m;
    };

    std::printf("soak: %d s, %d clients at once, stays up to %d ms, ping %d ms, pong deadline %d ms, logs %s\n",
                s.seconds, s.clients, s.holdMs, s.pingMs, s.pongMs, s.logs ? "on" : "off");
    std::printf("%7s %10s %6s %8s %8s %8s %9s %8s\n", "t(s)", "RSS(KiB)", "fds", "clientfd", "backend", "hub-live",
                "started", "active");
    Run run{s, Target{port, milliseconds(s.pongMs)}};
    std::vector<Sample> curve;
    // Taken before any client exists; as the front of the curve it is the "start" value of the
    // closing report.
    curve.push_back(sample(run));
    printSample(curve.back());

    asio::io_context io;
    // A strand per slot keeps one client's handlers from running in parallel, while different
    // slots use all threads. Spawning comes before the threads start, so that io.run() finds work
    // and does not return at once.
    for (int i = 0; i < s.clients; ++i) asio::co_spawn(asio::make_strand(io), slot(run, i), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < s.threads; ++i) threads.emplace_back([&] { io.run(); });

    auto end = start + std::chrono::seconds(s.seconds);
    while (Clock::now() < end) {
        // The last pause is cut at the end of the load: 12 seconds sampled every 5 give rows at
        // about 5, 10 and 12.
        std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::seconds(s.sample)));
        suite.ClearRequests();  // the stand-in keeps every request otherwise
        curve.push_back(sample(run));
        printSample(curve.back());
    }
    // A copy, since the curve keeps growing during the drain and back() will then be a later
    // sample.
    Sample loaded = curve.back();

    // Every page goes; then the server must let go of all of them.
    run.stopping = true;
    // An upper bound for pages still under way: the longest stay, the pong deadline and 30 seconds
    // more, 36 seconds with the defaults. The wait ends earlier once none is active.
    auto clientsGone = Clock::now() + milliseconds(s.holdMs + s.pongMs) + std::chrono::seconds(30);
    while (run.tally.active > 0 && Clock::now() < clientsGone) std::this_thread::sleep_for(milliseconds(50));
    auto drained = Clock::now() + std::chrono::seconds(s.drain);
    auto nextSample = Clock::now() + std::chrono::seconds(s.sample);
    std::optional<Registries> last = Ask(child.requests, child.answers);
    // Asks about every 100 ms until the registries are empty, the drain time is over or the server
    // stops answering. Rows are still printed at the sampling interval, so a slow release shows in
    // the curve.
    while (last && !last->Empty() && Clock::now() < drained) {
        std::this_thread::sleep_for(milliseconds(100));
        last = Ask(child.requests, child.answers);
        if (Clock::now() >= nextSample) {
            curve.push_back(sample(run));
            printSample(curve.back());
            nextSample += std::chrono::seconds(s.sample);
        }
    }
    std::this_thread::sleep_for(milliseconds(500));
    curve.push_back(sample(run));
    printSample(curve.back());
    // Asked after the last sample so that the report has the RSS both before and after the trim;
    // the gap is freed memory the allocator had kept. The verdict also rests on the counts in this
    // record.
    std::optional<Registries> trimmed = Ask(child.requests, child.answers, true);

    // Makes io.run() return even if some clients outlasted the wait. The threads are joined before
    // the tally is printed, so its counts no longer change.
    io.stop();
    for (auto& t : threads) t.join();
    // Comes after the last Ask, which needs a living child, and before the directory that holds
    // the server's logs is removed.
    brindle::bench::StopChild(child.pid);
    std::filesystem::remove_all(dir);

    printTally(run.tally);
    const Sample& first = curve.front();
    // The middle of all rows, those of the drain included, so with a long drain it lies later than
    // the middle of the load.
    const Sample& middle = curve[curve.size() / 2];
    const Sample& final = curve.back();
    std::printf("\nclients started=%ld failed=%ld (%.0f per second)\n", run.tally.Started(), run.tally.Failed(),
                static_cast<double>(run.tally.Started()) / s.seconds);
    std::printf("RSS KiB: start=%ld middle=%ld end-of-load=%ld after-clients-left=%ld after-malloc_trim=%ld\n",
                first.view.rssKiB, middle.view.rssKiB, loaded.view.rssKiB, final.view.rssKiB,
                trimmed ? static_cast<long>(trimmed->trimmedRssKiB) : -1L);
    std::printf("fds: start=%ld middle=%ld end-of-load=%ld after-clients-left=%ld (client connections %ld, "
                "back-end connections %ld)\n",
                first.view.fds, middle.view.fds, loaded.view.fds, final.view.fds, final.view.clientSockets,
                final.view.backEndSockets);
    if (!trimmed) {
        std::printf("registries: the server did not answer\n");
        return 1;
    }
    std::printf("registries after every client left:\n%s\n", trimmed->Text().c_str());
    // Needs both views to agree: the server's own registries must be empty, and the last look at
    // the process must show no client socket, which catches a descriptor left open after its entry
    // was erased.
    bool clean = trimmed->Empty() && final.view.clientSockets == 0;
    std::printf("%s\n", clean ? "all registries empty, no client connection left"
                              : "FAULT: the server kept connections or registry entries of clients that left");
    std::fflush(stdout);
    return clean ? 0 : 1;
}
