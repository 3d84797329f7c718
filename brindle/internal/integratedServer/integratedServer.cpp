#include "brindle/internal/integratedServer/integratedServer.hpp"

#include <thread>

#include <fmt/format.h>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/common/cpus.hpp"
#include "brindle/internal/common/tls.hpp"
#include "brindle/internal/gptcollaboration/websocketAPI.hpp"
#include "brindle/internal/integratedServer/listener.hpp"
#include "brindle/internal/integratedServer/monitor.hpp"
#include "brindle/internal/smartviewer/websocketAPI.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/websocketAPI.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::integratedServer {
namespace {

// The pieces of the first Sec-WebSocket-Protocol line, as written (no trimming).
bool offers(const Session& session, std::string_view protocol) {
    auto line = session.Header("Sec-WebSocket-Protocol");
    if (!line) return false;
    std::string_view rest = *line;
    for (;;) {
        auto comma = rest.find(',');
        if (rest.substr(0, comma) == protocol) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

boost::asio::awaitable<void> connected(boost::asio::awaitable<void> (*onConnect)(SessionPtr), SessionPtr session) {
    logger::Printf("ws", "Connected. RemoteAddr: [{}], UserAgent: [{}]", session->RemoteAddr(),
                   session->Header("User-Agent").value_or("unknown"));
    co_await onConnect(std::move(session));
}

template <class Dataset>
boost::asio::awaitable<void> disconnected(boost::asio::awaitable<void> (*onDisconnect)(Dataset&, SessionPtr),
                                          Dataset& dataset, SessionPtr session) {
    logger::Printf("ws", "Disconnected. RemoteAddr: [{}]", session->RemoteAddr());
    co_await onDisconnect(dataset, std::move(session));
}

// A module's handlers around its registry, with the hub's connect and disconnect lines.
template <class Dataset>
Handlers moduleHandlers(Module module, Dataset& dataset, boost::asio::awaitable<void> (*onConnect)(SessionPtr),
                        boost::asio::awaitable<void> (*onMessage)(Dataset&, SessionPtr, std::string),
                        boost::asio::awaitable<void> (*onDisconnect)(Dataset&, SessionPtr)) {
    return Handlers{
        [onConnect](SessionPtr s) { return connected(onConnect, std::move(s)); },
        [onDisconnect, &dataset](SessionPtr s) { return disconnected(onDisconnect, dataset, std::move(s)); },
        [onMessage, &dataset](SessionPtr s, std::string m) { return onMessage(dataset, std::move(s), std::move(m)); },
        module,
    };
}

}  // namespace

bool isWebMeeting(const Session& session) { return offers(session, "echo-protocol"); }
bool isGPTCollaboration(const Session& session) { return offers(session, "gpt-collaboration-protocol"); }

IntegratedServer::IntegratedServer(HubSettings hubSettings) : hub(hubSettings), limits(hub.Settings()) {
    setMiddleware(router);
    router.HandleUpgrade("/vode", "");
    router.HandleUpgrade("/signaling", "echo-protocol");
    router.HandleUpgrade("/gpt-collaboration", "gpt-collaboration-protocol");
    AllowHttpIps = getArrayOfAllowHttpIPs();
    router.SetAllowList(AllowHttpIps);
    smartviewerHandlers_ = moduleHandlers(Module::Smartviewer, smartviewerDataset, smartviewer::OnConnect,
                                          smartviewer::OnMessage, smartviewer::OnDisconnect);
    webmeetingHandlers_ = moduleHandlers(Module::Webmeeting, webmeetingDataset, webmeeting::OnConnect,
                                         webmeeting::OnMessage, webmeeting::OnDisconnect);
    gptcollaborationHandlers_ = moduleHandlers(Module::Gptcollaboration, gptcollaborationDataset,
                                               gptcollaboration::OnConnect, gptcollaboration::OnMessage,
                                               gptcollaboration::OnDisconnect);
    hub.selectHandlers = [this](const Session& s) { return HandlersFor(s); };
    SetUpMonitorRouter(monitorRouter_, *this);
}

const Handlers& IntegratedServer::HandlersFor(const Session& session) const {
    if (isWebMeeting(session)) return webmeetingHandlers_;
    if (isGPTCollaboration(session)) return gptcollaborationHandlers_;
    return smartviewerHandlers_;
}

// The cluster node's thread calls into the registries: it ends before they go.
IntegratedServer::~IntegratedServer() {
    if (clusterNode) clusterNode->Stop();
}

std::unique_ptr<IntegratedServer> New() { return New(HubSettings{}); }

std::unique_ptr<IntegratedServer> New(HubSettings hubSettings) {
    auto server = std::make_unique<IntegratedServer>(hubSettings);
    // Whatever the ICE server file holds or lacks, the server starts; Load reports it.
    (void)webmeeting::iceserverConfig::Load();
    return server;
}

// The monitoring listener, when monitorListen names one. Its error carries no
// errno, so that a monitoring port in use never moves the server to its next port.
Result<std::shared_ptr<Listener>> IntegratedServer::bindMonitor() {
    auto [at, err] = MonitorListenSetting();
    if (err) return {nullptr, err};
    if (!at) return {nullptr, {}};
    auto [monitor, bindErr] = Listener::Bind(at->port, monitorRouter_, hub, nullptr, nullptr, at->address);
    if (bindErr) return {nullptr, Error(fmt::format("monitorListen: {}", bindErr.Text()))};
    return {std::move(monitor), {}};
}

Error IntegratedServer::serve(uint16_t port, const ListenerTLS* tls) {
    auto [listener, err] = Listener::Bind(port, router, hub, tls, &limits);
    if (err) return err;
    auto [monitor, monitorErr] = bindMonitor();
    if (monitorErr) return monitorErr;
    {
        std::lock_guard lock(listenerMu_);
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
        monitorThread = std::thread([monitor] { (void)monitor->Serve(1); });
    }
    unsigned threads = ioThreads > 0 ? ioThreads : common::ChooseIoThreads(0, common::ReadCpuLimits()).count;
    Error ended = listener->Serve(threads);
    listeningPort_ = 0;
    if (monitor) {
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
    if (listener) listener->StopAccepting(deadline);
    listeningPort_ = 0;  // /healthz answers 503 from here on
    size_t connections = hub.GoAway();
    return {connections, gptcollaborationDataset.Relays.Count()};
}

IntegratedServer::Draining IntegratedServer::WaitForGracefulStop(std::chrono::steady_clock::time_point deadline) {
    size_t connections = hub.WaitUntilEmpty(deadline);
    size_t relays = gptcollaborationDataset.Relays.WaitUntilNone(deadline);
    // Connections that ended while the relays finished.
    if (connections > 0) connections = hub.Len();
    return {connections, relays};
}

void IntegratedServer::Stop() {
    std::lock_guard lock(listenerMu_);
    stopped_ = true;
    if (listener_) listener_->Stop();
    if (monitor_) monitor_->Stop();
}

}  // namespace brindle::integratedServer
