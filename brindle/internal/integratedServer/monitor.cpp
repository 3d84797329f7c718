#include "brindle/internal/integratedServer/monitor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include <fmt/format.h>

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
const auto kStartedSteady = std::chrono::steady_clock::now();

template <class Dataset>
size_t meetingsOf(Dataset& dataset) {
    std::shared_lock lock(dataset.Mutex);
    return dataset.Meetings.size();
}

// Entries of /proc/self/fd, less the one the count itself opens.
int64_t openDescriptors() {
    std::error_code ec;
    int64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n > 0 ? n - 1 : 0;
}

int64_t maxDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<int64_t>(limit.rlim_cur);
}

// Virtual and resident size in bytes, from /proc/self/statm (in pages).
std::pair<int64_t, int64_t> memoryBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    return {size * page, resident * page};
}

double secondsOf(std::chrono::duration<double> d) { return d.count(); }

void hubFamilies(metrics::Exposition& out, const HubStats& stats) {
    auto byModule = [&](const char* name, const char* type, const char* help, const auto& values) {
        out.Family(name, type, help);
        for (size_t i = 0; i < kModules; ++i) {
            out.Sample(name, {{"module", ModuleName(static_cast<Module>(i))}}, values[i]);
        }
    };
    byModule("brindle_connections", "gauge", "Open WebSocket connections by module.", stats.live);
    byModule("brindle_messages_received_total", "counter", "Text messages received from clients by module.",
             stats.messagesIn);
    byModule("brindle_messages_sent_total", "counter", "Messages written to clients by module.", stats.messagesOut);
    out.Family("brindle_queue_drops_total", "counter",
               "Messages dropped because a connection's queue was full or the connection closing.");
    out.Sample("brindle_queue_drops_total", {}, stats.drops);
    out.Family("brindle_connection_closes_total", "counter", "Ended WebSocket connections by the cause of their end.");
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

// The registries' locks are taken shared, one at a time, for a count each.
void moduleFamilies(metrics::Exposition& out, IntegratedServer& s) {
    out.Family("brindle_meetings", "gauge", "Meetings held by module.");
    out.Sample("brindle_meetings", {{"module", "smartviewer"}}, uint64_t{meetingsOf(s.smartviewerDataset)});
    out.Sample("brindle_meetings", {{"module", "webmeeting"}}, uint64_t{meetingsOf(s.webmeetingDataset)});
    out.Family("brindle_identifications_total", "counter", "Ended identifications of connections by result.");
    for (size_t i = 0; i < common::kIdentificationResults; ++i) {
        const auto result = static_cast<common::IdentificationResult>(i);
        out.Sample("brindle_identifications_total", {{"result", common::IdentificationResultName(result)}},
                   common::Identifications(result));
    }
}

void backEndFamilies(metrics::Exposition& out) {
    using httpClient::BackEnd;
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
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, openDescriptors());
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", {}, maxDescriptors());
    const auto [virtualBytes, residentBytes] = memoryBytes();
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", {}, residentBytes);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, virtualBytes);
    out.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", {}, secondsOf(kStartedAt.time_since_epoch()));
    out.Family("brindle_uptime_seconds", "gauge", "Time since the process started in seconds.");
    out.Sample("brindle_uptime_seconds", {}, secondsOf(std::chrono::steady_clock::now() - kStartedSteady));
}

}  // namespace

Result<std::optional<MonitorAddress>> MonitorListenSetting() {
    const std::string& text = config::Get("monitorListen");
    if (text.empty()) return {std::nullopt, {}};
    auto bad = [&](std::string_view why) {
        return Result<std::optional<MonitorAddress>>{
            std::nullopt, Error(fmt::format("monitorListen [{}] {}: write <IP address>:<port>, e.g. 127.0.0.1:9464",
                                            text, why))};
    };
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad("has no port");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto [port, portErr] = types::ParseInt(std::string_view(text).substr(colon + 1));
    if (portErr || port < 0 || port > 65535) return bad("has no valid port");
    boost::system::error_code ec;
    auto address = host == "localhost" ? boost::asio::ip::make_address("127.0.0.1", ec)
                                       : boost::asio::ip::make_address(host, ec);
    if (ec) return bad("has no valid IP address");
    return {MonitorAddress{address, static_cast<uint16_t>(port)}, {}};
}

std::string RenderMetrics(IntegratedServer& server) {
    metrics::Exposition out;
    hubFamilies(out, server.hub.Stats());
    moduleFamilies(out, server);
    backEndFamilies(out);
    processFamilies(out);
    return out.Text();
}

void SetUpMonitorRouter(Router& router, IntegratedServer& server) {
    router.UseRecovery();
    router.SetAllowList(server.AllowHttpIps);
    router.Handle(
        "GET", "/healthz",
        [&server](helper::HttpRequest) -> boost::asio::awaitable<helper::HttpResponse> {
            helper::HttpResponse res;
            const bool listening = server.ListeningPort() != 0;
            res.status = listening ? 200 : 503;
            res.contentType = "text/plain; charset=utf-8";
            res.body = listening ? "ok\n" : "not listening\n";
            co_return res;
        },
        /*guarded=*/true);
    router.Handle(
        "GET", "/metrics",
        [&server](helper::HttpRequest) -> boost::asio::awaitable<helper::HttpResponse> {
            helper::HttpResponse res;
            res.status = 200;
            res.contentType = std::string(metrics::kContentType);
            res.body = RenderMetrics(server);
            co_return res;
        },
        /*guarded=*/true);
    router.NoRoute([](helper::HttpRequest) -> boost::asio::awaitable<helper::HttpResponse> {
        helper::HttpResponse res;
        res.status = 404;
        res.contentType = "text/plain; charset=utf-8";
        res.body = "404 NotFound";
        co_return res;
    });
}

}  // namespace brindle::integratedServer
