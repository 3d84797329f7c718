/*
 * Answers the monitoring port's requests and checks the setting that names its address.
 * SetUpMonitorRouter installs guarded handlers for health, readiness and metrics; they hold the
 * server by reference, so it must outlive the router. Each /metrics request runs RenderMetrics,
 * which hands one Exposition to a function per group of families and returns the text.
 * MonitorListenSetting parses the address, and ReviewMonitorListen judges a parsed one, keeping
 * what must be refused apart from what only deserves a warning.
 */
#include "brindle/internal/integratedServer/monitor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/common/identification.hpp"
#include "brindle/internal/httpClient/watch.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/metrics/metrics.hpp"
#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::integratedServer {
namespace {

// Taken when the program is loaded: the process's start for process_start_time_seconds.
const auto kStartedAt = std::chrono::system_clock::now();
// A second start time on the steady clock, so that the uptime does not jump when the system time
// is changed.
const auto kStartedSteady = std::chrono::steady_clock::now();

// Entries of /proc/self/fd, less the one the count itself opens.
int64_t openDescriptors() {
    std::error_code ec;
    int64_t n = 0;
    // The error_code overloads keep a failure from throwing. If the directory cannot be opened the
    // loop never runs and the result is 0; an error on the way ends the loop with the entries
    // counted so far. With 13 entries seen, the result is 12.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n > 0 ? n - 1 : 0;
}

// Returns -1 both when there is no limit and when the limit cannot be read, so the metric shows -1
// in either case.
int64_t maxDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<int64_t>(limit.rlim_cur);
}

// Virtual and resident size in bytes, from /proc/self/statm (in pages).
std::pair<int64_t, int64_t> memoryBytes() {
    // A file that cannot be opened leaves both numbers at 0, and the page then shows 0 bytes
    // instead of failing. With pages of 4096 bytes, a resident count of 1000 becomes 4096000.
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    return {size * page, resident * page};
}

// The parameter type does the work: a duration in any tick converts to seconds as a double, so
// 1500 ms gives 1.5.
double secondsOf(std::chrono::duration<double> d) { return d.count(); }

// User and system CPU time of all the process's threads.
double cpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // A timeval splits the time into whole seconds and microseconds: 2 s and 500000 us give 2.5.
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Writes the hub's figures from one HubStats, passed in by the caller. The arrays by module have
// no names of their own, so modules must be the list whose places the hub counted by.
void hubFamilies(metrics::Exposition& out, const HubStats& stats, const std::vector<ModuleDescriptor>& modules) {
    auto byModule = [&](const char* name, const char* type, const char* help, const auto& values) {
        out.Family(name, type, help);
        // values[i] belongs to modules[i] because ServerModules stored i in that module's
        // handlers. Reordering the list for display would put figures under the wrong label.
        for (size_t i = 0; i < modules.size(); ++i) out.Sample(name, {{"module", modules[i].name}}, values[i]);
    };
    byModule("brindle_connections", "gauge", "Open WebSocket connections by module.", stats.live);
    byModule("brindle_messages_received_total", "counter", "Text messages received from clients by module.",
             stats.messagesIn);
    byModule("brindle_messages_sent_total", "counter", "Messages written to clients by module.", stats.messagesOut);
    out.Family("brindle_queue_drops_total", "counter",
               "Messages dropped because a connection's queue was full or the connection closing.");
    out.Sample("brindle_queue_drops_total", {}, stats.drops);
    out.Family("brindle_connection_closes_total", "counter", "Ended WebSocket connections by the cause of their end.");
    // Causes that have not occurred are written too, with 0, so each series exists from the first
    // scrape and its first increase can be seen.
    for (size_t i = 0; i < kCloseCauses; ++i) {
        out.Sample("brindle_connection_closes_total", {{"reason", CloseCauseName(static_cast<CloseCause>(i))}},
                   stats.closes[i]);
    }
    out.Family("brindle_outgoing_bytes", "gauge",
               "Bytes waiting to be sent to WebSocket clients: queued messages and control frames.");
    out.Sample("brindle_outgoing_bytes", {}, uint64_t{stats.outgoingBytes});
    out.Family("brindle_accept_failures_total", "counter", "Accepts that failed for want of descriptors or memory.");
    out.Sample("brindle_accept_failures_total", {}, stats.acceptFailures);
}

// Writes the main port's admission figures. Only the refusals are a counter, with a sample per
// reason, zero or not; the others are gauges, which may fall again between scrapes.
void admissionFamilies(metrics::Exposition& out, const AdmissionStats& stats) {
    out.Family("brindle_connections_refused_total", "counter",
               "Connections of the main port closed when accepted, or upgrades refused, by reason.");
    for (size_t i = 0; i < kRefusals; ++i) {
        out.Sample("brindle_connections_refused_total", {{"reason", RefusalName(static_cast<Refusal>(i))}},
                   stats.refused[i]);
    }
    auto gauge = [&](const char* name, const char* help, size_t value) {
        out.Family(name, "gauge", help);
        out.Sample(name, {}, uint64_t{value});
    };
    gauge("brindle_open_connections", "Open connections of the main port, HTTP and WebSocket.", stats.open);
    gauge("brindle_max_connections", "The bound on open connections of the main port (maxConnections).",
          stats.maxConnections);
    gauge("brindle_reserve_connections", "Open connections admitted beyond maxConnections into the reserve.",
          stats.reserve);
    gauge("brindle_unidentified_connections",
          "Open connections not yet identified (TLS handshake, HTTP exchange, WebSocket identification).",
          stats.unidentified);
    gauge("brindle_tls_handshakes_in_progress", "TLS handshakes under way.", stats.handshakes);
    gauge("brindle_tls_handshakes_waiting", "Connections waiting for a TLS handshake slot.", stats.handshakesWaiting);
}

// The registries' locks are taken shared, one at a time, for a count each.
void moduleFamilies(metrics::Exposition& out, const std::vector<ModuleDescriptor>& modules) {
    out.Family("brindle_meetings", "gauge", "Meetings held by module.");
    for (const auto& module : modules) {
        // A module without the callable gets no sample at all, which differs from one that holds 0
        // meetings: smartviewer and webmeeting appear, gptcollaboration does not. The call waits
        // while a writer holds that registry's lock.
        if (module.meetings) out.Sample("brindle_meetings", {{"module", module.name}}, uint64_t{module.meetings()});
    }
    out.Family("brindle_identifications_total", "counter", "Ended identifications of connections by result.");
    for (size_t i = 0; i < common::kIdentificationResults; ++i) {
        const auto result = static_cast<common::IdentificationResult>(i);
        // These counts come from a free function and not from the server passed to RenderMetrics,
        // so they are not tied to one server object.
        out.Sample("brindle_identifications_total", {{"result", common::IdentificationResultName(result)}},
                   common::Identifications(result));
    }
}

// Goes over the back ends once per family instead of once in all, since the text format wants all
// samples of a family together below its header. A new figure needs its own Family call followed
// by its own pass.
void backEndFamilies(metrics::Exposition& out) {
    using httpClient::BackEnd;
    // Calls fn with the name and the live figures of each back end. The values are read during
    // each pass, so a request that ends between two passes may show in one family and not yet in
    // another.
    auto each = [](auto&& fn) {
        for (size_t i = 0; i < httpClient::kBackEnds; ++i) {
            const auto backEnd = static_cast<BackEnd>(i);
            fn(httpClient::BackEndName(backEnd), httpClient::Figures(backEnd));
        }
    };
    constexpr const char* inFlight = "brindle_backend_requests_in_flight";
    out.Family(inFlight, "gauge", "Outbound requests under way by back end.");
    each([&](auto name, auto& f) { out.Sample(inFlight, {{"backend", name}}, f.inFlight.Value()); });
    constexpr const char* errors = "brindle_backend_request_errors_total";
    out.Family(errors, "counter", "Outbound requests that got no HTTP answer or a 5xx one, by back end.");
    each([&](auto name, auto& f) { out.Sample(errors, {{"backend", name}}, f.errors.Value()); });
    constexpr const char* duration = "brindle_backend_request_duration_seconds";
    out.Family(duration, "histogram", "Time from sending an outbound request to its answer or failure, by back end.");
    each([&](auto name, auto& f) { out.Histogram(duration, {{"backend", name}}, f.latency.Read()); });
}

void processFamilies(metrics::Exposition& out) {
    out.Family("brindle_build_info", "gauge", "The running build: always 1, its version in the label.");
    // The value carries nothing; the version is in the label, where a query can join it to other
    // series.
    out.Sample("brindle_build_info", {{"version", BRINDLE_VERSION}}, uint64_t{1});
    out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.Sample("process_cpu_seconds_total", {}, cpuSeconds());
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, openDescriptors());
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", {}, maxDescriptors());
    // One reading serves both families, so the resident and virtual sizes on a page belong to the
    // same moment.
    const auto [virtualBytes, residentBytes] = memoryBytes();
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", {}, residentBytes);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, virtualBytes);
    out.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", {}, secondsOf(kStartedAt.time_since_epoch()));
    out.Family("brindle_uptime_seconds", "gauge", "Time since the process started in seconds.");
    // The difference of two steady readings, while the start time above is a system clock reading.
    // The two need not add up to the current time once the system clock has been set.
    out.Sample("brindle_uptime_seconds", {}, secondsOf(std::chrono::steady_clock::now() - kStartedSteady));
}

// Only on a node of a cluster: alone, there is no Redis to watch.
void clusterFamilies(metrics::Exposition& out, const cluster::Node* node) {
    if (node == nullptr) return;
    out.Family("brindle_cluster_redis_connected", "gauge",
               "1 while both connections to Redis (commands, subscriptions) are up, else 0.");
    // Connected() is also what /readyz asks, so a 0 here goes with a degraded readiness answer,
    // apart from changes between the two requests.
    out.Sample("brindle_cluster_redis_connected", {}, uint64_t{node->Connected() ? 1u : 0u});
    out.Family("brindle_cluster_redis_connection_losses_total", "counter",
               "Losses of the connection to Redis (each followed by reconnection attempts).");
    out.Sample("brindle_cluster_redis_connection_losses_total", {}, node->Losses());
    const auto& commands = node->Commands();
    out.Family("brindle_cluster_redis_commands_in_flight", "gauge",
               "Redis commands and scripts sent, not yet answered.");
    out.Sample("brindle_cluster_redis_commands_in_flight", {}, commands.inFlight.Value());
    out.Family("brindle_cluster_redis_command_duration_seconds", "histogram",
               "Time from sending a Redis command or script (publications included) to its reply or failure.");
    out.Histogram("brindle_cluster_redis_command_duration_seconds", {}, commands.latency.Read());
    out.Family("brindle_cluster_messages_received_total", "counter",
               "Messages received from the other nodes on the cluster's channels.");
    out.Sample("brindle_cluster_messages_received_total", {}, node->MessagesReceived());
    out.Family("brindle_cluster_publications_total", "counter",
               "Commands that publish to the other nodes: PUBLISH and the scripts.");
    out.Sample("brindle_cluster_publications_total", {}, node->PublicationsSent());
    out.Family("brindle_cluster_publish_duration_seconds", "histogram",
               "Time from a publication's sending to Redis's answer.");
    out.Histogram("brindle_cluster_publish_duration_seconds", {}, node->PublishLatency().Read());
    out.Family("brindle_cluster_redis_deadline_misses_total", "counter",
               "Redis answers or subscription probes that did not come within clusterCommandTimeoutSeconds.");
    out.Sample("brindle_cluster_redis_deadline_misses_total", {}, node->DeadlineMisses());
}

}  // namespace

// Has three outcomes: no value and no error when the setting is empty, no value with an error when
// it is malformed, and otherwise the address. A caller has to look at the error before it takes a
// missing value to mean that monitoring is off. Port 0 parses here and is left to
// ReviewMonitorListen.
Result<std::optional<MonitorAddress>> MonitorListenSetting() {
    const std::string& text = config::Get("monitorListen");
    if (text.empty()) return {std::nullopt, {}};
    auto bad = [&](std::string_view why) {
        return Result<std::optional<MonitorAddress>>{
            std::nullopt, Error(fmt::format("monitorListen [{}] {}: write <IP address>:<port>, e.g. 127.0.0.1:9464",
                                            text, why))};
    };
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:9464" splits into "[::1]" and "9464". The brackets are then removed, since
    // make_address expects the bare "::1".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad("has no port");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto [port, portErr] = types::ParseInt(std::string_view(text).substr(colon + 1));
    // The range is checked on the parsed number, before the cast to uint16_t, which would turn
    // 65536 into 0.
    if (portErr || port < 0 || port > 65535) return bad("has no valid port");
    boost::system::error_code ec;
    // make_address reads literal addresses and resolves no names, so localhost is translated by
    // hand, to the IPv4 loopback only. Any other host name ends in the error below.
    auto address = host == "localhost" ? boost::asio::ip::make_address("127.0.0.1", ec)
                                       : boost::asio::ip::make_address(host, ec);
    if (ec) return bad("has no valid IP address");
    return {MonitorAddress{address, static_cast<uint16_t>(port)}, {}};
}

namespace {

// Loopback, private (RFC 1918, unique local) and link-local addresses: reached
// from this host or its own networks only.
bool isInternal(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return isInternal(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
    }
    if (a.is_loopback()) return true;
    // The mask ignores the lowest bit of the first byte, so both 0xfc and 0xfd match: the whole of
    // fc00::/7.
    if (a.is_v6()) return a.to_v6().is_link_local() || (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
    const auto b = a.to_v4().to_bytes();
    // The second term covers 172.16 to 172.31: 20 & 0xf0 is 16 and matches, while 32 & 0xf0 is 32
    // and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
}

}  // namespace

// Judges an address that parsed. An empty or malformed setting gives an empty review, so the
// caller learns of a malformed one from MonitorListenSetting, not from here. Refusal and warning
// are set independently, and one address can get both.
MonitorListenReview ReviewMonitorListen() {
    MonitorListenReview review;
    auto [at, err] = MonitorListenSetting();
    if (err || !at) return review;
    const std::string& text = config::Get("monitorListen");
    auto [range, rangeErr] = getPortRange();
    // Port 0 is tested first, as it would have the system pick a port that no scraper knows. The
    // overlap test is skipped when the port range itself cannot be read. With a range of
    // 8000-8010, port 8005 is refused; both ends belong to the range.
    if (at->port == 0) {
        review.refusal = fmt::format("monitorListen [{}] has port 0: name the port that Prometheus scrapes", text);
    } else if (!rangeErr && at->port >= range.first && at->port <= range.second) {
        const std::string ports = range.first == range.second ? fmt::format("{}", range.first)
                                                              : fmt::format("{}-{}", range.first, range.second);
        review.refusal =
            fmt::format("monitorListen [{}] takes a port of the main listener ({}): choose another port", text, ports);
    }
    if (at->address.is_unspecified()) {
        review.warning = fmt::format(
            "monitorListen [{}] listens on every interface: only monitorAllowHosts keeps other hosts from /metrics",
            text);
    } else if (!isInternal(at->address)) {
        review.warning = fmt::format(
            "monitorListen [{}] is a public address: only monitorAllowHosts keeps other hosts from /metrics", text);
    }
    return review;
}

// Collects the figures anew for each call. Every group is read at its own moment while the server
// goes on working, so totals of different groups on one page need not agree exactly. The hub's
// list of modules is passed along, as its figures are stored by place in that list.
std::string RenderMetrics(IntegratedServer& server) {
    metrics::Exposition out;
    hubFamilies(out, server.hub.Stats(), server.Modules());
    admissionFamilies(out, server.limits.Stats());
    moduleFamilies(out, server.Modules());
    backEndFamilies(out);
    clusterFamilies(out, server.clusterNode.get());
    processFamilies(out);
    return out.Text();
}

// Installs the monitoring port's routes on the router given. The handlers are coroutine lambdas
// whose captured server reference lives in the closure, not in the coroutine's frame, so the
// router has to keep each handler until its coroutine has ended.
void SetUpMonitorRouter(Router& router, IntegratedServer& server) {
    router.UseRecovery();
    // A list of its own: letting a scraper or a balancer's health check in lets it
    // no further than /healthz and /metrics.
    router.SetAllowList(AllowListOf("monitorAllowHosts"));
    router.Handle(
        "GET", "/healthz",
        [&server](helper::HttpRequest) -> boost::asio::awaitable<helper::HttpResponse> {
            helper::HttpResponse res;
            // ListeningPort() is the main listener's port, not the monitoring one: a monitoring
            // port that already answers still reports 503 until the main port is being served.
            const bool listening = server.ListeningPort() != 0;
            res.status = listening ? 200 : 503;
            res.contentType = "text/plain; charset=utf-8";
            res.body = listening ? "ok\n" : "not listening\n";
            co_return res;
        },
        /*guarded=*/true);
    // Readiness beside liveness: a cluster node cut off from Redis still serves
    // its own members, so /healthz stays 200 while this says it is degraded.
    router.Handle(
        "GET", "/readyz",
        [&server](helper::HttpRequest) -> boost::asio::awaitable<helper::HttpResponse> {
            helper::HttpResponse res;
            const bool listening = server.ListeningPort() != 0;
            // A server that runs alone has no node and counts as reachable, so its readiness
            // depends on listening only.
            const bool reachable = !server.clusterNode || server.clusterNode->Connected();
            res.status = listening && reachable ? 200 : 503;
            res.contentType = "text/plain; charset=utf-8";
            // Not listening takes precedence over a lost Redis, so a node with both troubles
            // reports the first. The degraded text appears only while the main port is served.
            res.body = !listening ? "not listening\n" : reachable ? "ok\n" : "degraded: cluster\n";
            co_return res;
        },
        /*guarded=*/true);
    router.Handle(
        "GET", "/metrics",
        [&server](helper::HttpRequest) -> boost::asio::awaitable<helper::HttpResponse> {
            helper::HttpResponse res;
            res.status = 200;
            res.contentType = std::string(metrics::kContentType);
            // Rendered in one go, without a co_await, so the thread that runs this handler is busy
            // for the whole page, waits for the registries' locks included.
            res.body = RenderMetrics(server);
            co_return res;
        },
        /*guarded=*/true);
    // Answers requests that match none of the routes above; it captures nothing, as the answer
    // does not depend on the server's state.
    router.NoRoute([](helper::HttpRequest) -> boost::asio::awaitable<helper::HttpResponse> {
        helper::HttpResponse res;
        res.status = 404;
        res.contentType = "text/plain; charset=utf-8";
        res.body = "404 NotFound";
        co_return res;
    });
}

}  // namespace brindle::integratedServer
