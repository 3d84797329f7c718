#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/http/admission.hpp"
#include "brindle/internal/hub/hub.hpp"
#include "brindle/internal/integratedServer/modules.hpp"
#include "brindle/internal/http/router.hpp"
#include "brindle/internal/smartviewer/dataset.hpp"
#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/pkg/types/error.hpp"

// The server object: one router, one WebSocket hub and the three modules'
// registries, for the life of the process.
//
//   auto server = integratedServer::New();   // cannot fail
//   Error err = server->Run();               // returns only when listening fails
namespace brindle::cluster {
class Node;
}

namespace brindle::integratedServer {

class Listener;
struct ListenerTLS;

class IntegratedServer {
public:
    explicit IntegratedServer(HubSettings hubSettings);
    ~IntegratedServer();
    IntegratedServer(const IntegratedServer&) = delete;
    IntegratedServer& operator=(const IntegratedServer&) = delete;

    // Prepares the outbound clients and the routes, decides TLS, then listens on
    // the first free port of the configured range. Returns only with an error.
    Error Run();

    // The handlers of the module that owns a connection, decided by the
    // subprotocols its upgrade request offered; the hub asks once per connection.
    const Handlers& HandlersFor(const Session& session) const;
    // The modules, in the order the hub counts them (modules.hpp).
    const std::vector<ModuleDescriptor>& Modules() const noexcept { return modules_; }

    // For tests: the port being served (0 until listening) and a way out of Run,
    // which then returns "the server was stopped".
    uint16_t ListeningPort() const noexcept { return listeningPort_.load(); }
    // The monitoring port being served (0 without monitorListen, or until listening).
    uint16_t MonitorPort() const noexcept { return monitorPort_.load(); }
    void Stop();
    // Reads the TLS files named in the configuration again; new connections use
    // them. On an error the listener keeps what it had.
    Error ReloadTLS();

    // A graceful stop, in two steps. BeginGracefulStop closes the port (waiting
    // for that no longer than the deadline) and sends every WebSocket connection,
    // and every one still upgraded, a close frame with 1001 (going away); HTTP
    // connections end after their current answer. The io threads go on, so that
    // the closing handshakes and the accepted assistant relays can finish.
    // WaitForGracefulStop blocks until both are done (a connection is done once its
    // OnDisconnect is over) and, in cluster mode, the commands queued for Redis are
    // answered, or the deadline passes. Each returns the connections and relays
    // then under way. Never on an io thread.
    struct Draining {
        size_t connections = 0;
        size_t relays = 0;
    };
    Draining BeginGracefulStop(std::chrono::steady_clock::time_point deadline);
    Draining WaitForGracefulStop(std::chrono::steady_clock::time_point deadline);

    // io threads that Run serves on; 0 means one per CPU the process may use
    // (common::ChooseIoThreads). Set before Run.
    unsigned ioThreads = 0;

    Router router;
    Hub hub;
    // What the main port admits; declared before the registries, whose sessions
    // hold their connection's ticket.
    ConnectionLimits limits;

private:
    // Declared before the registries: sessions that a registry still holds are
    // released while their io_context exists.
    std::atomic<uint16_t> listeningPort_{0};
    std::atomic<uint16_t> monitorPort_{0};
    std::mutex listenerMu_;  // guards listener_, monitor_ and stopped_; written by Run, read by Stop
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<Listener> monitor_;
    Router monitorRouter_;
    bool stopped_ = false;
    // clusterNode for a graceful stop, which may come while Run still sets it up.
    std::atomic<cluster::Node*> stoppingNode_{nullptr};

public:
    std::vector<std::string> AllowHttpIps;
    // Cluster mode: this server's node (null when it runs alone). Declared
    // before the registries, which refer to it.
    std::shared_ptr<cluster::Node> clusterNode;
    smartviewer::Dataset smartviewerDataset;
    webmeeting::Dataset webmeetingDataset;
    gptcollaboration::Dataset gptcollaborationDataset;

private:
    Error serve(uint16_t port, const ListenerTLS* tls);
    Error joinCluster();
    Result<std::shared_ptr<Listener>> bindMonitor();

    std::vector<ModuleDescriptor> modules_;  // built after the registries they refer to
};

// A ready server (not yet listening) with the production hub settings.
std::unique_ptr<IntegratedServer> New();
// The same with other hub timings (tests).
std::unique_ptr<IntegratedServer> New(HubSettings hubSettings);

// Listening helpers, named as the operations they are.
Result<std::pair<int64_t, int64_t>> getPortRange();
bool isErrorAddressAlreadyInUse(const Error& err);
std::vector<std::string> getArrayOfAllowHttpIPs();
// The allow list that an address list setting names (nodeAllowHosts, monitorAllowHosts),
// read as getArrayOfAllowHttpIPs reads nodeAllowHosts.
std::vector<std::string> AllowListOf(std::string_view key);
// The pieces of nodeAllowHosts, as getArrayOfAllowHttpIPs reads them.
std::vector<std::string> SplitAllowHosts(std::string_view text);

}  // namespace brindle::integratedServer
