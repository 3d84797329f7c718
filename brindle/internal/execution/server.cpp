#include "brindle/internal/execution/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/cpus.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::execution {
namespace {

// The server being run, for the signal thread. Never destroyed: the process ends
// right after Run returns, and a reload that races with that end still finds it whole.
std::atomic<integratedServer::IntegratedServer*> running{nullptr};
std::atomic<int64_t> graceSeconds{0};
std::atomic<int64_t> ioThreadsSetting{0};
// Set once a signal has asked the process to end; the signal thread ends it.
std::atomic<bool> stopping{false};
integratedServer::HubSettings hubSettings;  // written once at start-up, before RunServer
// Far above any page (a presenter's pointer sends a few dozen a second).
constexpr size_t kDefaultMessagesPerSecond = 1000;

// The time point `seconds` from now, or the clock's last one when that lies beyond it.
std::chrono::steady_clock::time_point deadlineAfter(int64_t seconds) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    return seconds >= room ? Clock::time_point::max() : now + std::chrono::seconds(seconds);
}

}  // namespace

Error RunServer() {
    const auto threads = common::ChooseIoThreads(ioThreadsSetting.load(), common::ReadCpuLimits());
    if (config::Get("maxHandshakes").empty()) {
        hubSettings.maxHandshakes = integratedServer::kHandshakesPerIoThread * threads.count;
    }
    auto* server = integratedServer::New(hubSettings).release();
    const auto& limits = server->limits;
    logger::Printf("info",
                   "connection limits: maxConnections [{}] maxUnidentifiedPerAddress [{}] maxHandshakes [{}] "
                   "maxHandshakesPerAddress [{}] descriptorReserve [{}]",
                   limits.MaxConnections(), hubSettings.maxUnidentifiedPerAddress, hubSettings.maxHandshakes,
                   hubSettings.maxHandshakesPerAddress, hubSettings.descriptorReserve);
    server->ioThreads = threads.count;
    logger::Printf("info", "io threads: {} ({})", threads.count, threads.reason);
    running = server;
    return server->Run();
}

void OnHangUp() {
    logger::Output("info", "SIGHUP received: reloading the TLS certificate and key");
    auto* server = running.load();
    if (server == nullptr) {
        logger::Output("error", "TLS not reloaded: the server is still starting");
        return;
    }
    if (Error err = server->ReloadTLS()) {
        logger::Printf("error", "TLS not reloaded, the certificate in use stays: {}", err.Text());
        return;
    }
    // The back-end client presents the same certificate and trusts nodeSSLCa.
    if (Error err = httpClient::ReloadBackEndTLS()) {
        logger::Printf("error", "TLS of the back-end client not reloaded, the one in use stays: {}", err.Text());
    }
    logger::Output("info", "TLS certificate and key reloaded: new connections use them");
}

ProcessSettings ReadProcessSettings(std::vector<std::pair<std::string, Error>>& problems) {
    auto read = [&](const char* key) -> int64_t {
        auto number = common::NumberSetting(key, 0, "a value of 0 or more");
        if (number.err) problems.emplace_back(key, number.err);
        return number.err ? 0 : number.value;
    };
    // An unset or invalid limit keeps its default.
    auto limit = [&](const char* key, size_t& value) {
        if (config::Get(key).empty()) return;
        auto number = common::NumberSetting(key, 0, "a value of 0 or more");
        if (number.err) problems.emplace_back(key, number.err);
        if (!number.err) value = static_cast<size_t>(number.value);
    };
    ProcessSettings settings;
    settings.shutdownGraceSeconds = read("shutdownGraceSeconds");
    settings.ioThreads = read("ioThreads");
    limit("maxConnections", settings.hub.maxConnections);
    limit("descriptorReserve", settings.hub.descriptorReserve);
    limit("maxUnidentifiedPerAddress", settings.hub.maxUnidentifiedPerAddress);
    limit("maxHandshakes", settings.hub.maxHandshakes);
    limit("maxHandshakesPerAddress", settings.hub.maxHandshakesPerAddress);
    size_t budget = kDefaultMessagesPerSecond;
    limit("wsMessagesPerSecond", budget);
    // Beyond any client's reach, and so no budget at all.
    settings.hub.messagesPerSecond = static_cast<uint32_t>(std::min<size_t>(budget, UINT32_MAX));
    return settings;
}

void UseProcessSettings(const ProcessSettings& settings) {
    graceSeconds = settings.shutdownGraceSeconds;
    ioThreadsSetting = settings.ioThreads;
    hubSettings = settings.hub;
}

bool Stopping() { return stopping.load(); }

void OnStop() {
    stopping = true;
    const int64_t grace = graceSeconds.load();
    auto* server = running.load();
    if (grace <= 0 || server == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = deadlineAfter(grace);
    auto begun = server->BeginGracefulStop(deadline);
    logger::Printf("info",
                   "graceful stop: not accepting connections; closing [{}] WebSocket connections (1001) and waiting "
                   "up to [{}] s for them and for [{}] assistant relays",
                   begun.connections, grace, begun.relays);
    auto left = server->WaitForGracefulStop(deadline);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logger::Printf("info",
                   "graceful stop ended after [{}] ms: WebSocket connections still open [{}], assistant relays "
                   "unfinished [{}]",
                   took.count(), left.connections, left.relays);
}

}  // namespace brindle::execution
