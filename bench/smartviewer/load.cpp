// Load on /vode against the real server: M meetings of one presenter and A
// attendees each; every presenter sends pointer positions at R messages per
// second. Reports, per step, the deliveries per second, the share of the
// expected deliveries (measured sends x attendees) that arrived, the delivery
// latency percentiles (send time carried in the message, read at receipt), the
// CPU that the server and this generator used, and the server's resident memory
// per idle joined connection.
//
//   smartviewer_load -M 10 -A 100 -R 100 -S 10 [-T client-threads] [-W warm-up-seconds]
//                    [--server-cpus 0-3] [--client-cpus 4-7] [--io-threads 4]
//                    [--ramp STEP [--ramp-max R]] [--presenters together|spread] [--brindle PATH] [--tls]
//                    [--nodes N [--redis-cpus 6]]
//
// With --ramp the rate starts at R and grows by STEP per step while the step is
// sustainable: at least 99.9 % of the deliveries arrived, p99 below 50 ms, and
// the presenters kept their rate. The presenters send at the same moments
// (together, the default: each period's notices arrive as one burst) or with
// their phases spread evenly over the period, as independent presenters would. The tool plays the suite's web application
// itself (a small HTTP server on loopback). The server runs in a child process:
// the server object (integratedServer::New, Run) in a forked child, or with
// --brindle the brindle executable with a configuration written into a
// temporary directory (its ioThreads setting is --io-threads, 0 by default: one
// per CPU it may use). With --tls the server serves wss:// only, with a
// certificate made at start by a CA of the tool's own, and the connections speak
// TLS 1.3.
//
// With --nodes N the tool starts a redis-server on a free loopback port and N
// brindle nodes of one cluster (clusterRedisURL; ids n1..nN), each on a port of
// its own and pinned to the server CPUs; Redis is pinned to --redis-cpus (the
// server CPUs when not given). Each meeting's attendees and its presenter are
// spread over the nodes in turn, so most deliveries cross Redis. Per step the
// tool then also prints each node's CPU and Redis's (user + system time over the
// measured span, in cores); srvCPU is the nodes' sum.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "loadClient.hpp"
#include "loadServer.hpp"

namespace {

using namespace loadtool;
using Clock = std::chrono::steady_clock;

struct Settings {
    ServerOptions server;
    std::vector<int> clientCpus;
    int meetings = 10;
    int attendees = 100;
    double rate = 20;  // messages per second per presenter
    double rampStep = 0;
    double rampMax = 0;
    double seconds = 10;
    double warmUp = 2;
    int threads = 4;
    bool spread = false;  // presenters' phases spread over the period
    bool tls = false;
    int nodes = 0;  // cluster nodes; 0: one server alone
    std::vector<int> redisCpus;
};

struct Step {
    double rate = 0;
    double window = 0;  // seconds of the measured phase
    Tally tally;
    double serverCores = 0;  // all nodes together
    std::vector<double> nodeCores;
    double redisCores = 0;
    double generatorCores = 0;
    bool sustainable = false;
};

std::optional<Settings> parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--tls") {
            s.tls = true;
            --i;  // a flag without a value
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        std::string v = argv[i + 1];
        if (k == "--brindle") s.server.brindle = v;
        else if (k == "--server-cpus") s.server.cpus = ParseCpuList(v);
        else if (k == "--client-cpus") s.clientCpus = ParseCpuList(v);
        else if (k == "--io-threads") s.server.ioThreads = static_cast<unsigned>(std::stoul(v));
        else if (k == "-M") s.meetings = std::stoi(v);
        else if (k == "-A") s.attendees = std::stoi(v);
        else if (k == "-R") s.rate = std::stod(v);
        else if (k == "-S") s.seconds = std::stod(v);
        else if (k == "-W") s.warmUp = std::stod(v);
        else if (k == "-T") s.threads = std::stoi(v);
        else if (k == "--ramp") s.rampStep = std::stod(v);
        else if (k == "--ramp-max") s.rampMax = std::stod(v);
        else if (k == "--presenters" && (v == "together" || v == "spread")) s.spread = v == "spread";
        else if (k == "--nodes") s.nodes = std::stoi(v);
        else if (k == "--redis-cpus") s.redisCpus = ParseCpuList(v);
        else return std::nullopt;
        if ((k == "--server-cpus" && s.server.cpus.empty()) || (k == "--client-cpus" && s.clientCpus.empty()) ||
            (k == "--redis-cpus" && s.redisCpus.empty())) {
            return std::nullopt;
        }
    }
    if (s.meetings < 1 || s.attendees < 1 || s.threads < 1 || s.seconds <= 0) return std::nullopt;
    if (s.nodes < 0 || (s.nodes == 0 && !s.redisCpus.empty())) return std::nullopt;
    return s;
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Opens every connection, a bounded number of joins at a time (the listen
// backlog and the suite's one thread would otherwise turn a burst into retries).
// With several servers, a meeting's connections go to them in turn, each
// meeting starting one further on, so that the presenters spread as well.
bool joinAll(Workers& workers, Control& control, const Settings& s, const std::vector<uint16_t>& ports) {
    constexpr int kJoinsAtOnce = 256;
    const int total = s.meetings * (s.attendees + 1);
    int started = 0;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    for (int m = 0; m < s.meetings && Clock::now() < deadline; ++m) {
        std::string meeting = fmt::format("M{}", m);
        for (int a = 0; a <= s.attendees; ++a) {
            while (started - control.joined - control.failed >= kJoinsAtOnce && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            bool presenter = a == s.attendees;
            std::string user = presenter ? fmt::format("p{}", m) : fmt::format("a{}_{}", m, a);
            double phase = s.spread ? static_cast<double>(m) / s.meetings : 0;
            uint16_t port = ports[static_cast<size_t>(m + a) % ports.size()];
            workers.Connect(started++, port, std::move(user), meeting, presenter, phase);
        }
    }
    while (control.joined + control.failed < total && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return control.joined == total;
}

// Waits until every measured message has reached every attendee, or no pointer
// notice at all has arrived for a second (what is still missing then was
// dropped), or 20 seconds have passed (a server far behind).
void drain(const Control& control, int attendees) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    uint64_t last = control.pointerReceived;
    auto quietSince = Clock::now();
    while (Clock::now() < deadline && since(quietSince) < 1.0 &&
           control.measuredReceived < control.measuredSent * static_cast<uint64_t>(attendees)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uint64_t now = control.pointerReceived;
        if (now != last) quietSince = Clock::now();
        last = now;
    }
}

// CPU seconds used so far by each node, then by Redis (cluster mode).
std::vector<double> serverCpuSeconds(const Servers& servers) {
    std::vector<double> out;
    for (pid_t pid : servers.pids) out.push_back(CpuSeconds(pid));
    if (servers.Cluster()) out.push_back(CpuSeconds(servers.RedisPid()));
    return out;
}

Step runStep(Workers& workers, Control& control, const Settings& s, const Servers& servers, double rate) {
    Step step;
    step.rate = rate;
    control.rate = rate;
    control.phase = Phase::WarmUp;
    sleepFor(s.warmUp);
    std::fprintf(stderr, "measuring rate=%g for %gs\n", rate, s.seconds);
    std::vector<double> server0 = serverCpuSeconds(servers);
    double own0 = OwnCpuSeconds();
    auto start = Clock::now();
    control.phase = Phase::Measure;
    sleepFor(s.seconds);
    control.phase = Phase::Idle;
    step.window = since(start);
    std::vector<double> server1 = serverCpuSeconds(servers);
    for (size_t i = 0; i < servers.pids.size(); ++i) {
        step.nodeCores.push_back((server1[i] - server0[i]) / step.window);
        step.serverCores += step.nodeCores.back();
    }
    if (servers.Cluster()) step.redisCores = (server1.back() - server0.back()) / step.window;
    step.generatorCores = (OwnCpuSeconds() - own0) / step.window;
    drain(control, s.attendees);
    step.tally = workers.Collect();
    const double plannedSends = s.meetings * rate * step.window;
    const uint64_t expected = step.tally.sent * static_cast<uint64_t>(s.attendees);
    step.sustainable = control.failed == 0 && step.tally.sent >= 0.99 * plannedSends &&
                       static_cast<double>(step.tally.received) >= 0.999 * static_cast<double>(expected) &&
                       step.tally.latency.Percentile(0.99) < 50'000;
    return step;
}

// In cluster mode each node's CPU and Redis's stand before the verdict.
void printHeader(const Servers& servers) {
    std::printf("%8s %10s %11s %9s %8s %8s %8s %8s %8s %7s %7s ", "rate/s", "target/s", "delivered/s", "arrived%",
                "sends/s", "p50us", "p99us", "p99.9us", "maxus", "srvCPU", "genCPU");
    if (servers.Cluster()) {
        for (const auto& id : servers.nodeIds) std::printf("%7s ", (id + "CPU").c_str());
        std::printf("%8s ", "redisCPU");
    }
    std::printf("verdict\n");
}

void printStep(const Step& st, const Settings& s, const Servers& servers) {
    const auto& t = st.tally;
    double expected = static_cast<double>(t.sent) * s.attendees;
    std::printf("%8.0f %10.0f %11.0f %9.3f %8.0f %8lu %8lu %8lu %8lu %7.2f %7.2f ", st.rate,
                st.rate * s.meetings * s.attendees, static_cast<double>(t.received) / st.window,
                expected > 0 ? 100.0 * static_cast<double>(t.received) / expected : 0.0,
                static_cast<double>(t.sent) / st.window, t.latency.Percentile(0.5), t.latency.Percentile(0.99),
                t.latency.Percentile(0.999), t.latency.Max(), st.serverCores, st.generatorCores);
    if (servers.Cluster()) {
        for (double cores : st.nodeCores) std::printf("%7.2f ", cores);
        std::printf("%8.2f ", st.redisCores);
    }
    std::printf("%s\n", st.rate <= 0 ? "idle" : st.sustainable ? "sustainable" : "NOT sustainable");
    std::fflush(stdout);
}

void runSteps(Workers& workers, Control& control, const Settings& s, const Servers& servers) {
    printHeader(servers);
    if (s.rampStep <= 0) {
        printStep(runStep(workers, control, s, servers, s.rate), s, servers);
        return;
    }
    std::optional<Step> best;
    for (double rate = s.rate; s.rampMax <= 0 || rate <= s.rampMax; rate += s.rampStep) {
        Step step = runStep(workers, control, s, servers, rate);
        printStep(step, s, servers);
        if (!step.sustainable) break;
        best = step;
    }
    if (best) {
        std::printf("sustainable maximum: rate=%.0f/s per presenter, %.0f deliveries/s\n", best->rate,
                    static_cast<double>(best->tally.received) / best->window);
    } else {
        std::printf("sustainable maximum: none (the first step already failed)\n");
    }
}

std::string cpuText(const std::vector<int>& cpus) {
    return cpus.empty() ? "any" : fmt::format("{}", fmt::join(cpus, ","));
}

// Resident memory of every node together (of the one server alone).
long totalRssKiB(const Servers& servers) {
    long total = 0;
    for (pid_t pid : servers.pids) total += std::max(0L, RssKiB(pid));
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: smartviewer_load [-M meetings] [-A attendees] [-R rate] [-S seconds] [-W warm-up] "
                     "[-T client-threads] [--server-cpus LIST] [--client-cpus LIST] [--io-threads N] "
                     "[--ramp STEP] [--ramp-max RATE] [--presenters together|spread] [--brindle PATH] [--tls] "
                     "[--nodes N [--redis-cpus LIST]]\n");
        return 64;
    }
    Settings& s = *parsed;
    RaiseDescriptorLimit();
    auto dir = std::filesystem::temp_directory_path() / fmt::format("brindle-load-{}", getpid());
    std::filesystem::create_directories(dir);
    std::string caFile;
    if (s.tls) {
        auto [pki, err] = brindle::common::testing::MakeTestPKI(dir / "pki");
        if (err) {
            std::fprintf(stderr, "%s\n", err.Text().c_str());
            return 1;
        }
        s.server.tlsCert = pki.serverCert;
        s.server.tlsKey = pki.serverKey;
        caFile = pki.caCert;
    }

    // The children are forked before this process starts any thread.
    SuiteProgram suite;
    Servers servers = StartServers(s.server, s.nodes, s.redisCpus, dir, suite.Port());
    if (!s.clientCpus.empty() && !PinTo(s.clientCpus)) std::fprintf(stderr, "cannot pin the client CPUs\n");
    suite.Start();
    if (!WaitUntilReady(servers)) {
        StopServers(servers);
        std::filesystem::remove_all(dir);
        return 1;
    }
    for (size_t i = 0; i < servers.pids.size(); ++i) {
        if (servers.Cluster()) std::fprintf(stderr, "node %s ", servers.nodeIds[i].c_str());
        std::fprintf(stderr, "server pid %d\n", servers.pids[i]);
    }
    if (servers.Cluster()) {
        std::fprintf(stderr, "redis-server pid %d (%s)\n", servers.RedisPid(), servers.redis->Url().c_str());
    }
    sleepFor(0.3);
    long rssBefore = totalRssKiB(servers);

    Control control;
    Workers workers(s.threads, control, caFile);
    const int connections = s.meetings * (s.attendees + 1);
    bool joined = joinAll(workers, control, s, servers.ports);
    sleepFor(0.5);
    long rssJoined = totalRssKiB(servers);

    std::printf("meetings=%d attendees=%d seconds=%g warm-up=%g server cpus=%s io threads=%s client cpus=%s "
                "client threads=%d %s\n",
                s.meetings, s.attendees, s.seconds, s.warmUp, cpuText(s.server.cpus).c_str(),
                s.server.ioThreads > 0 ? std::to_string(s.server.ioThreads).c_str() : "automatic",
                cpuText(s.clientCpus).c_str(), s.threads, s.tls ? "wss (TLS 1.3)" : "ws");
    if (servers.Cluster()) {
        const std::vector<int>& redisCpus = s.redisCpus.empty() ? s.server.cpus : s.redisCpus;
        std::printf("cluster: nodes=%d (each on server cpus=%s) redis cpus=%s\n", s.nodes,
                    cpuText(s.server.cpus).c_str(), cpuText(redisCpus).c_str());
    }
    std::printf("joined=%d of %d failed=%d\n", control.joined.load(), connections, control.failed.load());
    std::printf("%sserver RSS KiB: idle=%ld joined=%ld per idle joined connection=%.2f\n",
                servers.Cluster() ? "nodes' " : "", rssBefore, rssJoined,
                static_cast<double>(rssJoined - rssBefore) / connections);
    std::fflush(stdout);
    if (joined) runSteps(workers, control, s, servers);

    workers.Stop();
    StopServers(servers);
    std::filesystem::remove_all(dir);
    std::printf("failed connections=%d\n", control.failed.load());
    return joined && control.failed == 0 ? 0 : 2;
}
