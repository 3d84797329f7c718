#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/mask.hpp"
#include "brindle/internal/common/tls.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/httpClient/watch.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/http/listener.hpp"
#include "brindle/internal/integratedServer/monitor.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/types/parseInt.hpp"
#include "brindle/pkg/types/text.hpp"

namespace brindle::integratedServer {
namespace {

constexpr int64_t kDefaultPort = 3001;
constexpr int64_t kMaxPortSpan = 1000;

std::vector<std::string> splitAtCommas(std::string_view text) {
    auto pieces = types::Split(text, ',');
    return {pieces.begin(), pieces.end()};
}

// Module routes that the suite's own hosts call (each module's guardedPaths):
// only peers of the allow list may reach them.
class guardedRoutes final : public helper::Routes {
public:
    guardedRoutes(Router& router, const std::vector<ModuleDescriptor>& modules) : router_(router) {
        for (const auto& module : modules) paths_.insert(paths_.end(), module.guardedPaths.begin(), module.guardedPaths.end());
    }
    void Handle(const std::string& method, const std::string& path, helper::HttpHandler handler,
                bool guarded) override {
        bool listed = std::find(paths_.begin(), paths_.end(), path) != paths_.end();
        router_.Handle(method, path, std::move(handler), guarded || listed);
    }

private:
    Router& router_;
    std::vector<std::string_view> paths_;
};

// Every request that matches no route: logged with its body when it can be read, then 404.
boost::asio::awaitable<helper::HttpResponse> unknownRoute(helper::HttpRequest request) {
    auto [body, err] = common::ReadBodyForString(request);
    if (err) {
        logger::Printf("info", "Unexpected route access. method: [{}] url: [{}] body: [(cannot be analyzed)]",
                       request.method, request.path);
    } else {
        // A body sent to a wrong path (or with another method to a module's path,
        // percent-encoded as the suite sends it) may still carry a credential of any module.
        logger::Printf("info", "Unexpected route access. method: [{}] url: [{}] body: [{}]", request.method,
                       request.path, common::AnyCredentials().MaskText(logger::Cut(body)));
    }
    helper::HttpResponse res;
    res.status = 404;
    res.contentType = "text/plain; charset=utf-8";
    res.body = "404 NotFound";
    co_return res;
}

void setUpHttpRouter(Router& router) { router.NoRoute(unknownRoute); }

// redudevURL up to its last colon, then the port.
std::string urlWithPort(const std::string& url, int64_t port) {
    auto colon = url.rfind(':');
    return fmt::format("{}:{}", colon == std::string::npos ? url : url.substr(0, colon), port);
}

// The listener's certificate and key, or none for plain HTTP. "SSL" and
// "SSL_with_CA" serve alike: the CA pool is for the outbound client, and the
// listener never asks clients for certificates.
Result<std::optional<ListenerTLS>> listenerTLS() {
    common::TLSSetting setting = common::GetTLSConfig();
    if (setting.err) return {std::nullopt, setting.err};
    if (!setting.config) return {std::nullopt, {}};
    return {ListenerTLS{setting.config->certPem, setting.config->keyPem}, {}};
}

}  // namespace

Result<std::pair<int64_t, int64_t>> getPortRange() {
    const std::string& nodePort = config::Get("nodePort");
    if (!nodePort.empty()) {
        // A nodePort that is no number counts as 0: the system picks a free port.
        int64_t port = types::ParseInt(nodePort).value;
        return {{port, port}, {}};
    }
    const std::string& range = config::Get("PortRange");
    if (range.empty()) return {{kDefaultPort, kDefaultPort}, {}};

    auto pieces = splitAtCommas(range);
    if (pieces.size() != 2) {
        return {{}, Error("the port range specification is wrong. PortRange=(start port), (end port)")};
    }
    auto [a, errA] = types::ParseInt(types::TrimSpace(pieces[0]));
    auto [b, errB] = types::ParseInt(types::TrimSpace(pieces[1]));
    if (errA || errB) return {{}, Error("the port range specification is wrong. Specify an integer")};
    if (a < 1024 || b < 1024) {
        return {{},
                Error("the port range specification is wrong. Well-known ports(0-1023) and negative values cannot "
                      "be specified")};
    }
    int64_t first = std::min(a, b), last = std::max(a, b);
    if (last - first > kMaxPortSpan) {
        return {{},
                Error(fmt::format("the port range specification is wrong. Port ranges above {} cannot be specified",
                                  kMaxPortSpan))};
    }
    return {{first, last}, {}};
}

std::vector<std::string> SplitAllowHosts(std::string_view text) { return splitAtCommas(text); }

bool isErrorAddressAlreadyInUse(const Error& err) { return err && err.SysErrno() == EADDRINUSE; }

std::vector<std::string> getArrayOfAllowHttpIPs() { return AllowListOf("nodeAllowHosts"); }

std::vector<std::string> AllowListOf(std::string_view key) {
    std::vector<std::string> list;
    bool localhost = false;
    for (auto& piece : splitAtCommas(config::Get(key))) {
        if (piece == "localhost") {
            localhost = true;
        } else {
            boost::system::error_code ec;
            boost::asio::ip::make_address(piece, ec);
            if (ec) logger::Printf("info", "{} is not valid IP address.", piece);
        }
        list.push_back(std::move(piece));
    }
    if (localhost) {
        list.emplace_back("127.0.0.1");
        list.emplace_back("::1");
    }
    return list;
}

// With clusterRedisURL this server is one node of a cluster: /vode, /signaling
// and /api share their meetings through Redis, /gpt-collaboration its users'
// pages. The node connects in the background; until Redis
// answers, and whenever it cannot be reached, members are served locally.
Error IntegratedServer::joinCluster() {
    auto [settings, err] = cluster::SettingsFromConfig();
    if (err) return err;
    if (!settings || clusterNode) return {};
    clusterNode = cluster::Node::Start(*settings);
    stoppingNode_ = clusterNode.get();
    for (const auto& module : modules_) {
        if (module.joinCluster) module.joinCluster(clusterNode);
    }
    return {};
}

Error IntegratedServer::Run() {
    httpClient::SetUpHttpClient();
    if (Error err = httpClient::SetUpHttpClientForGPT()) {
        return Error(fmt::format("failed in chatGPT-related setup, please check the chatgpt-related configuration "
                                 "items in redudev.conf again. error:[{}]",
                                 err.Text()));
    }
    if (Error err = joinCluster()) return err;
    if (Error err = httpClient::SetUpSlowWarning()) return err;
    if (Error err = MonitorListenSetting().err) return err;
    setUpHttpRouter(router);
    guardedRoutes routes(router, modules_);
    for (const auto& module : modules_) {
        if (module.routes) module.routes(routes);
    }

    auto [tls, tlsErr] = listenerTLS();
    if (tlsErr) return tlsErr;

    const std::string url = config::Get("redudevURL");
    auto [range, rangeErr] = getPortRange();
    if (rangeErr) return rangeErr;
    bool writeBack = !config::Get("PortRange").empty() && !url.empty();

    Error last;
    for (int64_t port = range.first; port <= range.second; ++port) {
        if (writeBack) {
            Error err = config::Write(config::Get("__configPath"), "=", "redudevURL", urlWithPort(url, port));
            if (err) {
                return Error(
                    fmt::format("configuration file update error during automatic port assignment.\nerror: {}",
                                err.Text()));
            }
        }
        if (port < 0 || port > 65535) return Error(fmt::format("listen tcp: address {}: invalid port", port));
        last = serve(static_cast<uint16_t>(port), tls ? &*tls : nullptr);
        if (!isErrorAddressAlreadyInUse(last)) break;
    }
    return last;
}

}  // namespace brindle::integratedServer
