/*
 * Wires the server together and runs it. The constructor joins router, hub and modules; serve
 * binds the main listener and an optional monitoring one, then blocks until the main one ends. The
 * other calls reach a running server through listener_, monitor_ and stopped_, which listenerMu_
 * guards. A graceful stop is BeginGracefulStop, which stops accepting and tells connections to
 * leave, then WaitForGracefulStop, which waits for them; Stop ends the listeners themselves.
 */
#include "brindle/internal/integratedServer/integratedServer.hpp"

#include <thread>

#include <fmt/format.h>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/common/cpus.hpp"
#include "brindle/internal/common/tls.hpp"
#include "brindle/internal/http/listener.hpp"
#include "brindle/internal/integratedServer/monitor.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::integratedServer {
// limits reads its settings back from hub, so hub has to be initialized first, which the order of
// the member declarations decides.
IntegratedServer::IntegratedServer(HubSettings hubSettings) : hub(hubSettings), limits(hub.Settings()) {
    setMiddleware(router);
    modules_ = ServerModules(*this);
    for (const auto& module : modules_) {
        for (auto path : module.upgradePaths) router.HandleUpgrade(std::string(path), std::string(module.subprotocol));
    }
    AllowHttpIps = getArrayOfAllowHttpIPs();
    router.SetAllowList(AllowHttpIps);
    // The hub keeps a pointer to this object, so the server must stay at one address; New hands it
    // out in a unique_ptr.
    hub.selectHandlers = [this](const Session& s) { return HandlersFor(s); };
    SetUpMonitorRouter(monitorRouter_, *this);
}

// Returns a reference to the module's own handlers, so modules_ must stay unchanged while sessions
// use them.
const Handlers& IntegratedServer::HandlersFor(const Session& session) const {
    return ModuleFor(modules_, session).handlers;
}

// The cluster node's thread calls into the registries: it ends before they go.
IntegratedServer::~IntegratedServer() {
    if (clusterNode) clusterNode->Stop();
}

std::unique_ptr<IntegratedServer> New() { return New(HubSettings{}); }

std::unique_ptr<IntegratedServer> New(HubSettings hubSettings) {
    auto server = std::make_unique<IntegratedServer>(hubSettings);
    for (const auto& module : server->Modules()) {
        // Runs after the constructor has finished, so a module starts against a fully wired
        // server. The hook is optional.
        if (module.start) module.start();
    }
    return server;
}

// The monitoring listener, when monitorListen names one. Its error carries no
// errno, so that a monitoring port in use never moves the server to its next port.
Result<std::shared_ptr<Listener>> IntegratedServer::bindMonitor() {
    auto [at, err] = MonitorListenSetting();
    if (err) return {nullptr, err};
    // Null without an error means that monitoring is not configured, which callers must tell apart
    // from a failed bind.
    if (!at) return {nullptr, {}};
    // The null arguments stand where serve passes its TLS settings and limits: monitoring is plain
    // and takes no share of the main listener's limits.
    auto [monitor, bindErr] = Listener::Bind(at->port, monitorRouter_, hub, nullptr, nullptr, at->address);
    if (bindErr) return {nullptr, Error(fmt::format("monitorListen: {}", bindErr.Text()))};
    return {std::move(monitor), {}};
}

Error IntegratedServer::serve(uint16_t port, const ListenerTLS* tls) {
    auto [listener, err] = Listener::Bind(port, router, hub, tls, &limits);
    if (err) return err;
    // Bound before anything is served, so a bad monitoring setting makes serve fail at once
    // instead of leaving a server without monitoring.
    auto [monitor, monitorErr] = bindMonitor();
    if (monitorErr) return monitorErr;
    {
        std::lock_guard lock(listenerMu_);
        // Stop may have run before the listeners were published. Checking and publishing under one
        // lock means that either this sees stopped_ or Stop sees the listeners.
        if (stopped_) return Error("the server was stopped");
        listener_ = listener;
        monitor_ = monitor;
    }
    if (monitor) monitorPort_ = monitor->Port();
    listeningPort_ = listener->Port();
    logger::Printf("info", "listening on {} ({})", listener->Address(),
                   tls == nullptr ? "plain" : config::Get("nodeSSLCa").empty() ? "TLS" : "TLS with client CA");
    // Scrapes are served on a thread of their own: they never wait behind connections.
    std::thread monitorThread;
    if (monitor) {
        logger::Printf("info", "monitoring on {} (/healthz, /readyz, /metrics)", monitor->Address());
        // The thread holds its own shared_ptr, and its result is dropped: a monitoring failure
        // does not end the server.
        monitorThread = std::thread([monitor] { (void)monitor->Serve(1); });
    }
    // A positive ioThreads wins; otherwise the count follows from the CPU limits.
    unsigned threads = ioThreads > 0 ? ioThreads : common::ChooseIoThreads(0, common::ReadCpuLimits()).count;
    Error ended = listener->Serve(threads);
    listeningPort_ = 0;
    if (monitor) {
        // Stop comes first, or join would wait for a Serve that has no reason to return. The join
        // itself is required, as destroying a joinable thread terminates the process.
        monitor->Stop();
        monitorThread.join();
        monitorPort_ = 0;
    }
    return ended;
}

Error IntegratedServer::ReloadTLS() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(listenerMu_);
        // The copy keeps the listener alive while the lock is released, so reading the
        // certificates does not hold up Stop. A failed read returns before the listener is
        // touched.
        listener = listener_;
    }
    if (!listener) return Error("not listening yet");
    common::TLSSetting setting = common::GetTLSConfig();
    if (setting.err) return setting.err;
    if (!setting.config) return Error("nodeSSLCert and nodeSSLKey are not both set");
    return listener->ReloadTLS(ListenerTLS{setting.config->certPem, setting.config->keyPem});
}

IntegratedServer::Draining IntegratedServer::BeginGracefulStop(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(listenerMu_);
        listener = listener_;
    }
    // Accepting ends before GoAway, so that new connections do not slip in behind the notice. The
    // returned counts are what is left to drain.
    if (listener) listener->StopAccepting(deadline);
    listeningPort_ = 0;  // /healthz answers 503 from here on
    size_t connections = hub.GoAway();
    size_t relays = 0;
    for (const auto& module : modules_) {
        if (module.pending) relays += module.pending();
    }
    return {connections, relays};
}

IntegratedServer::Draining IntegratedServer::WaitForGracefulStop(std::chrono::steady_clock::time_point deadline) {
    // The waits share one absolute deadline rather than a span each: with 10 seconds left,
    // connections that take 8 leave the modules and the flush 2.
    size_t connections = hub.WaitUntilEmpty(deadline);
    size_t relays = 0;
    for (const auto& module : modules_) {
        if (module.waitUntilDone) relays += module.waitUntilDone(deadline);
    }
    // Connections that ended while the relays finished.
    if (connections > 0) connections = hub.Len();
    // What the ended connections told the cluster (their departures) reaches Redis
    // before the process ends.
    auto* node = stoppingNode_.load();
    // An unfinished flush is only logged; the returned counts cover connections and relays alone.
    if (node != nullptr && !node->Flush(deadline)) logger::Output("info", "graceful stop: cluster commands unanswered");
    return {connections, relays};
}

void IntegratedServer::Stop() {
    std::lock_guard lock(listenerMu_);
    // Set even when no listener exists yet, so that a serve still binding gives up; any later
    // serve is refused too.
    stopped_ = true;
    if (listener_) listener_->Stop();
    if (monitor_) monitor_->Stop();
}

}  // namespace brindle::integratedServer
