#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "brindle/pkg/types/error.hpp"

// The opt-in monitoring port (monitorListen): /healthz and /metrics in the
// Prometheus text format, on a listener and io thread of its own, behind the
// same address allow list as /api.
namespace brindle::integratedServer {

class IntegratedServer;
class Router;

// Where the monitoring listener binds.
struct MonitorAddress {
    boost::asio::ip::address address;
    uint16_t port = 0;
};

// monitorListen: "<IPv4>:<port>", "[<IPv6>]:<port>" or "localhost:<port>" (127.0.0.1);
// none when unset. Port 0 takes any free port (tests). The error names the key.
Result<std::optional<MonitorAddress>> MonitorListenSetting();

// The routes of the monitoring port, guarded by the server's allow list.
void SetUpMonitorRouter(Router& router, IntegratedServer& server);

// The text of one scrape of /metrics.
std::string RenderMetrics(IntegratedServer& server);

}  // namespace brindle::integratedServer
