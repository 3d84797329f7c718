#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "brindle/pkg/types/error.hpp"

// The opt-in monitoring port (monitorListen): /healthz and /metrics in the
// Prometheus text format, on a listener and io thread of its own, behind an
// address allow list of its own (monitorAllowHosts, loopback by default).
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

// What brindle -t says of a valid monitorListen. Refused: port 0 (any free port,
// which no scraper can be told) or a port that the main listener may take
// (nodePort, PortRange). A warning: an address that every interface or other
// networks reach (the wildcard, a public address), where monitorAllowHosts is
// all that stands between /metrics and the world. Both empty when all is well.
struct MonitorListenReview {
    std::string refusal;
    std::string warning;
};
MonitorListenReview ReviewMonitorListen();

// The routes of the monitoring port, guarded by monitorAllowHosts.
void SetUpMonitorRouter(Router& router, IntegratedServer& server);

// The text of one scrape of /metrics.
std::string RenderMetrics(IntegratedServer& server);

}  // namespace brindle::integratedServer
