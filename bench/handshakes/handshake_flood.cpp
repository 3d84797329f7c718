// What a flood of TLS handshakes costs the connections already established.
// The server object runs over TLS in a forked child pinned to the server CPUs;
// N wss:// connections to /vode ping it (a WebSocket ping, the next one
// --ping-ms after the pong) while F flooders, from one or several loopback
// addresses, connect, complete a TLS handshake and hang up as fast as they can.
// Two phases are measured: without the flood, then with it. Each prints the
// handshakes completed per second (and the time from connect to a completed
// handshake), the server's CPU in cores (/proc/<pid>/stat), the generator's, the
// pings' round trip (p50, p99, max), and, scraped every 200 ms from the
// monitoring port's /metrics, the handshakes in progress and waiting for a slot
// (mean and max) and the connections refused per address.
//
//   handshake_flood [--server-cpus 0-1] [--io-threads 0] [--client-cpus 2-7] [-T client-threads]
//                   [-N connections] [--ping-ms 100] [-F flooders] [--addresses 1]
//                   [-S seconds] [-W warm-up] [--idle seconds]
//                   [--max-handshakes N] [--max-handshakes-per-address N] [--max-unidentified-per-address N]
//
// The bounds default to the server's defaults; 0 lifts one. The flooders use
// 127.0.0.2 .. 127.0.0.(1 + addresses), the pinging connections 127.0.0.1 (which
// is in nodeAllowHosts, so that the monitoring port answers the tool).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "floodClients.hpp"
#include "serverChild.hpp"

namespace {

namespace bench = brindle::bench;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::vector<int> serverCpus{0, 1};
    std::vector<int> clientCpus{2, 3, 4, 5, 6, 7};
    unsigned ioThreads = 0;  // one per server CPU
    handshakes::ClientOptions clients;
    double seconds = 10;
    double warmUp = 2;
    double idle = 3;
    brindle::integratedServer::HubSettings hub;
};

std::optional<Settings> parse(int argc, char** argv) {
    Settings s;
    s.clients.threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        std::string v = argv[i + 1];
        if (k == "--server-cpus") s.serverCpus = bench::ParseCpuList(v);
        else if (k == "--client-cpus") s.clientCpus = bench::ParseCpuList(v);
        else if (k == "--io-threads") s.ioThreads = static_cast<unsigned>(std::stoul(v));
        else if (k == "-T") s.clients.threads = std::stoi(v);
        else if (k == "-N") s.clients.connections = std::stoi(v);
        else if (k == "--ping-ms") s.clients.pingMillis = std::stoi(v);
        else if (k == "-F") s.clients.flooders = std::stoi(v);
        else if (k == "--addresses") s.clients.addresses = std::stoi(v);
        else if (k == "-S") s.seconds = std::stod(v);
        else if (k == "-W") s.warmUp = std::stod(v);
        else if (k == "--idle") s.idle = std::stod(v);
        else if (k == "--max-handshakes") s.hub.maxHandshakes = std::stoul(v);
        else if (k == "--max-handshakes-per-address") s.hub.maxHandshakesPerAddress = std::stoul(v);
        else if (k == "--max-unidentified-per-address") s.hub.maxUnidentifiedPerAddress = std::stoul(v);
        else return std::nullopt;
    }
    if (argc % 2 == 0 || s.serverCpus.empty() || s.clientCpus.empty()) return std::nullopt;
    if (s.clients.threads == 0) s.clients.threads = static_cast<int>(s.clientCpus.size());
    if (s.clients.threads < 1 || s.clients.connections < 1 || s.clients.pingMillis < 0 || s.clients.flooders < 0 ||
        s.clients.addresses < 1 || s.clients.addresses > 250 || s.seconds <= 0) {
        return std::nullopt;
    }
    // The pinging connections never identify themselves: the identification
    // wait must outlast the run, or the server would close them after 5 s.
    s.hub.identificationWait = std::chrono::hours(24);
    return s;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

double ms(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

// Mean and max of a gauge over the scrapes of one phase.
struct Gauge {
    double sum = 0, max = 0;
    int n = 0;
    void Add(double v) {
        sum += v;
        max = std::max(max, v);
        ++n;
    }
    std::string Text() const { return fmt::format("{:.1f}/{:.0f}", n ? sum / n : 0.0, max); }
};

// One measured phase: counts and CPU taken at both ends, the gauges scraped in between.
void measure(const char* name, double seconds, pid_t server, uint16_t monitorPort, handshakes::Tally& tally) {
    const char* kRefused = "brindle_connections_refused_total{reason=\"per_address\"}";
    tally.Take();
    const uint64_t hs0 = tally.handshakes, fail0 = tally.handshakeFailures, lost0 = tally.pingsLost;
    const double refused0 = handshakes::ScrapeMetrics(monitorPort)[kRefused];
    const double srv0 = bench::CpuSeconds(server), own0 = bench::OwnCpuSeconds();
    const auto start = Clock::now();
    Gauge inProgress, waiting;
    for (auto end = start + std::chrono::duration<double>(seconds); Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto m = handshakes::ScrapeMetrics(monitorPort);
        if (m.empty()) continue;
        inProgress.Add(m["brindle_tls_handshakes_in_progress"]);
        waiting.Add(m["brindle_tls_handshakes_waiting"]);
    }
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    const double srv = (bench::CpuSeconds(server) - srv0) / window, own = (bench::OwnCpuSeconds() - own0) / window;
    const double refused = handshakes::ScrapeMetrics(monitorPort)[kRefused] - refused0;
    auto [ping, hs] = tally.Take();
    std::printf("%-5s handshakes/s=%.0f failed/s=%.0f handshake p50=%.1fms p99=%.1fms srvCPU=%.2f cliCPU=%.2f "
                "ping n=%llu p50=%.2fms p99=%.2fms max=%.1fms lost=%llu in-progress(mean/max)=%s "
                "waiting(mean/max)=%s refused-per-address=%.0f\n",
                name, static_cast<double>(tally.handshakes - hs0) / window,
                static_cast<double>(tally.handshakeFailures - fail0) / window, ms(hs.Percentile(0.5)),
                ms(hs.Percentile(0.99)), srv, own, static_cast<unsigned long long>(ping.Count()),
                ms(ping.Percentile(0.5)), ms(ping.Percentile(0.99)), ms(ping.Max()),
                static_cast<unsigned long long>(tally.pingsLost - lost0), inProgress.Text().c_str(),
                waiting.Text().c_str(), refused);
    std::fflush(stdout);
}

std::string bound(size_t n) { return n == 0 ? "none" : std::to_string(n); }

}  // namespace

int main(int argc, char** argv) {
    std::optional<Settings> parsed;
    try {
        parsed = parse(argc, argv);
    } catch (const std::exception&) {  // a number that is none
    }
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: handshake_flood [--server-cpus LIST] [--io-threads N] [--client-cpus LIST] "
                     "[-T client-threads] [-N connections] [--ping-ms MS] [-F flooders] [--addresses K] "
                     "[-S seconds] [-W warm-up] [--idle seconds] [--max-handshakes N] "
                     "[--max-handshakes-per-address N] [--max-unidentified-per-address N]\n");
        return 64;
    }
    Settings& s = *parsed;
    bench::RaiseDescriptorLimit();
    auto dir = std::filesystem::temp_directory_path() / fmt::format("brindle-handshakes-{}", getpid());
    auto [pki, err] = brindle::common::testing::MakeTestPKI(dir / "pki");
    if (err) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        return 1;
    }
    const uint16_t port = bench::FreePort(), monitorPort = bench::FreePort();
    const std::string loadBefore = loadAverage();

    // Forked before this process starts any thread.
    pid_t server = bench::ForkServer({
        .config = {{"nodePort", std::to_string(port)}, {"nodeSSLCert", pki.serverCert},
                   {"nodeSSLKey", pki.serverKey}, {"monitorListen", fmt::format("127.0.0.1:{}", monitorPort)},
                   {"nodeAllowHosts", "127.0.0.1"}, {"AllWebSocketLog", "off"}, {"LogDir", (dir / "log").string()}},
        .hub = s.hub,
        .prepare = [&s](brindle::integratedServer::IntegratedServer& srv) {
            if (!bench::PinTo(s.serverCpus)) std::fprintf(stderr, "server: cannot pin its CPUs\n");
            srv.ioThreads = s.ioThreads;
        },
    });
    if (!bench::PinTo(s.clientCpus)) std::fprintf(stderr, "cannot pin the client CPUs\n");
    int status = 1;
    if (server > 0 && bench::WaitForPort(port) && bench::WaitForPort(monitorPort)) {
        std::fprintf(stderr, "server pid %d\n", server);
        std::printf("load average before: %s\n", loadBefore.c_str());
        std::printf("server cpus=%s io threads=%s client cpus=%s client threads=%d connections=%d ping-ms=%d "
                    "flooders=%d addresses=%d maxHandshakes=%s maxHandshakesPerAddress=%s "
                    "maxUnidentifiedPerAddress=%s\n",
                    fmt::format("{}", fmt::join(s.serverCpus, ",")).c_str(),
                    s.ioThreads ? std::to_string(s.ioThreads).c_str() : "one per cpu",
                    fmt::format("{}", fmt::join(s.clientCpus, ",")).c_str(), s.clients.threads,
                    s.clients.connections, s.clients.pingMillis, s.clients.flooders, s.clients.addresses,
                    bound(s.hub.maxHandshakes).c_str(), bound(s.hub.maxHandshakesPerAddress).c_str(),
                    bound(s.hub.maxUnidentifiedPerAddress).c_str());
        std::fflush(stdout);
        s.clients.port = port;
        handshakes::Tally tally;
        handshakes::Clients clients(s.clients, tally);
        if (clients.OpenPingers()) {
            clients.StartPings();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            measure("idle", s.idle, server, monitorPort, tally);
            clients.StartFlood();
            std::this_thread::sleep_for(std::chrono::duration<double>(s.warmUp));
            measure("flood", s.seconds, server, monitorPort, tally);
            clients.StopFlood();
            status = 0;
        } else {
            std::fprintf(stderr, "the pinging connections did not all open\n");
        }
        clients.Stop();
    }
    bench::StopChild(server);
    std::filesystem::remove_all(dir);
    return status;
}
