#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "brindle/internal/hub/hub.hpp"
#include "brindle/internal/server/helper/http.hpp"
#include "brindle/pkg/types/session.hpp"

// The server's modules, each described once: what the assembler installs (upgrade
// paths, HTTP routes and which of them are guarded), which connections the hub gives
// it, what the monitoring page shows of it, and how it starts, joins a cluster and
// stops. The assembler, the hub's selection and /metrics loop over the list.
namespace brindle::cluster {
class Node;
}

namespace brindle::integratedServer {

class IntegratedServer;

struct ModuleDescriptor {
    std::string_view name;  // the "module" label of the metrics: "smartviewer"
    // The Sec-WebSocket-Protocol piece whose offer gives a connection to this
    // module, and the one that the 101 answer on its upgrade paths names. Empty for
    // the module that takes every connection no other module claims.
    std::string_view subprotocol;
    std::vector<std::string_view> upgradePaths;  // GET with an Upgrade header: "/vode"
    // Paths that only peers of nodeAllowHosts reach, whatever the module's routes ask for.
    std::vector<std::string_view> guardedPaths;
    Handlers handlers;  // .module is the module's place in the list
    // Installs the module's HTTP routes; empty: it has none.
    std::function<void(helper::Routes&)> routes;
    // Meetings held, for brindle_meetings; empty: the module has no meetings.
    std::function<size_t()> meetings;
    // Once, when the server is created (whatever it reports, the server starts).
    std::function<void()> start;
    // Cluster mode: shares the module's registry through the node.
    std::function<void(const std::shared_ptr<cluster::Node>&)> joinCluster;
    // A graceful stop: work that outlives the module's connections (the assistant's
    // relays), how much is under way and a wait until none is. Empty: none.
    std::function<size_t()> pending;
    std::function<size_t(std::chrono::steady_clock::time_point)> waitUntilDone;
};

// The modules of a server, in the order that the hub counts them and /metrics lists them.
std::vector<ModuleDescriptor> ServerModules(IntegratedServer& server);

// True when the first Sec-WebSocket-Protocol line, split at commas, has the
// protocol as one of its pieces, as written (no trimming).
bool Offers(const Session& session, std::string_view protocol);

// The module that a connection belongs to: the first (in list order) whose
// subprotocol its upgrade request offered, or else the one without a subprotocol.
const ModuleDescriptor& ModuleFor(const std::vector<ModuleDescriptor>& modules, const Session& session);

}  // namespace brindle::integratedServer
