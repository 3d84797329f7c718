/*
 * Turns the cluster keys of the configuration into one checked ClusterSettings, or into none when
 * clusterRedisURL is empty. SettingsFromConfig leads: it parses the URL, takes or generates the
 * node id, then reads the timings, and the first error found is returned in place of the settings.
 * The functions share no state; each hands its value or its error back to the caller.
 */
#include "brindle/internal/cluster/settings.hpp"

#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::cluster {
namespace {

// GenerateNodeId replaces what this refuses and CheckNodeId rejects it, so both must go by this
// one set for a generated id to pass the check.
bool idChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// The message names the reason but not the URL, so a password typed into the URL does not end up
// in the error text.
Error urlError(std::string_view why) {
    return Error(fmt::format("clusterRedisURL: {} (expected redis://host:port[/db])", why));
}

// A timing in whole seconds from `low` to `high`; `fallback` when the key is absent.
Result<int64_t> secondsSetting(const char* key, int64_t fallback, int64_t low, int64_t high) {
    const std::string& value = config::Get(key);
    if (value.empty()) return {fallback, {}};
    auto [n, err] = types::ParseInt(value);
    if (err || n < low || n > high) {
        return {0, Error(fmt::format("{}: [{}] is not a whole number of seconds from {} to {}", key, value, low,
                                     high))};
    }
    return {n, {}};
}

// The liveness timings. The bounds keep the values within what Redis's
// expiry takes and what an operator could mean: a heartbeat key that lives
// less than two refresh periods would expire whenever one refresh comes late,
// and a survivor would then remove the members of a node that is alive.
Error readTimings(ClusterSettings& s) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    auto every = secondsSetting("clusterHeartbeatSeconds", duration_cast<seconds>(s.heartbeatEvery).count(), 1, 60);
    if (every.err) return every.err;
    auto ttl = secondsSetting("clusterHeartbeatTTLSeconds", duration_cast<seconds>(s.heartbeatTTL).count(), 2, 600);
    if (ttl.err) return ttl.err;
    // Compares the values in effect, defaults included, so setting one key alone can fail against
    // the other's default. With a heartbeat of 10, a TTL of 19 is refused and 20 is accepted.
    if (ttl.value < 2 * every.value) {
        return Error(fmt::format("clusterHeartbeatTTLSeconds: [{}] is less than twice clusterHeartbeatSeconds [{}]: "
                                 "a refresh that comes late once would count a live node as dead",
                                 ttl.value, every.value));
    }
    auto keep = secondsSetting("clusterMeetingKeepSeconds", s.orphanedMeetingKeep.count(), 1, 86400);
    if (keep.err) return keep.err;
    auto deadline =
        secondsSetting("clusterCommandTimeoutSeconds", duration_cast<seconds>(s.commandTimeout).count(), 1, 60);
    if (deadline.err) return deadline.err;
    // Assigned only after every check has passed; on an error `s` keeps its defaults.
    s.heartbeatEvery = seconds(every.value);
    s.heartbeatTTL = seconds(ttl.value);
    s.orphanedMeetingKeep = seconds(keep.value);
    s.commandTimeout = seconds(deadline.value);
    // Connecting has no key of its own and follows the command timeout.
    s.connectTimeout = s.commandTimeout;
    return {};
}

}  // namespace

Result<RedisAddress> ParseRedisURL(std::string_view url) {
    if (url.starts_with("rediss://")) {
        return {{}, Error("clusterRedisURL: rediss:// (TLS) is not supported by this build's Redis client "
                          "(hiredis without TLS); use redis:// on a trusted network")};
    }
    if (!url.starts_with("redis://")) return {{}, urlError("the scheme is not redis://")};
    std::string_view rest = url.substr(8);
    // Looks through the whole rest, so an '@' after the slash is refused too.
    if (rest.find('@') != std::string_view::npos) {
        return {{}, urlError("credentials belong in clusterRedisPassword, not in the URL")};
    }
    // Port and database keep the defaults of RedisAddress unless the URL names them.
    RedisAddress a;
    std::string_view hostPort = rest.substr(0, rest.find('/'));
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        std::string_view db = rest.substr(slash + 1);
        if (!db.empty()) {
            auto [n, err] = types::ParseInt(db);
            if (err || n < 0 || n > 15) return {{}, urlError("the database is not a number from 0 to 15")};
            a.db = static_cast<int>(n);
        }
    }
    std::string_view host = hostPort;
    // For [::1]:6379 the bracket closes at 4, the host is the 3 characters ::1, and :6379 is left
    // for the port. The brackets keep the address's own colons from being taken for the port
    // separator.
    if (hostPort.starts_with('[')) {  // [::1]:6379
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return {{}, urlError("an unclosed [ in the host")};
        host = hostPort.substr(1, close - 1);
        hostPort.remove_prefix(close + 1);
        if (!hostPort.empty() && hostPort[0] != ':') return {{}, urlError("text after the host")};
        hostPort = hostPort.empty() ? hostPort : hostPort.substr(1);
        if (!hostPort.empty()) {
            auto [p, err] = types::ParseInt(hostPort);
            if (err || p < 1 || p > 65535) return {{}, urlError("the port is not a number from 1 to 65535")};
            a.port = static_cast<uint16_t>(p);
        }
    } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        auto [p, err] = types::ParseInt(hostPort.substr(colon + 1));
        if (err || p < 1 || p > 65535) return {{}, urlError("the port is not a number from 1 to 65535")};
        a.port = static_cast<uint16_t>(p);
    }
    if (host.empty()) return {{}, urlError("no host")};
    a.host = std::string(host);
    return {a, {}};
}

std::string GenerateNodeId() {
    // Zeroed, and filled to one byte less than its size, so the name is terminated even when it is
    // cut short.
    char host[64] = {};
    ::gethostname(host, sizeof host - 1);
    std::string name;
    for (char c : std::string_view(host)) name += idChar(c) ? c : '-';
    if (name.empty()) name = "node";
    // 40 characters, a dash and 8 hex digits make at most 49, within the 64 that CheckNodeId
    // allows.
    if (name.size() > 40) name.resize(40);
    std::random_device rd;
    // The random part tells apart nodes on one host; it also gives a node without a configured id
    // a new one at each call.
    return fmt::format("{}-{:08x}", name, rd());
}

Error CheckNodeId(std::string_view id) {
    if (id.empty() || id.size() > 64) return Error("clusterNodeId: 1 to 64 characters");
    for (char c : id) {
        if (!idChar(c)) return Error("clusterNodeId: only letters, digits, '-', '_' and '.'");
    }
    return {};
}

Result<std::optional<ClusterSettings>> SettingsFromConfig() {
    const std::string& url = config::Get("clusterRedisURL");
    // No URL is not an error: the other cluster keys are then neither read nor checked.
    if (url.empty()) return {std::nullopt, {}};
    auto [address, err] = ParseRedisURL(url);
    if (err) return {std::nullopt, err};
    ClusterSettings s;
    s.address = address;
    s.password = config::Get("clusterRedisPassword");
    s.nodeId = config::Get("clusterNodeId");
    if (s.nodeId.empty()) {
        s.nodeId = GenerateNodeId();
    } else if (Error idErr = CheckNodeId(s.nodeId)) {
        return {std::nullopt, idErr};
    }
    if (Error timingErr = readTimings(s)) return {std::nullopt, timingErr};
    return {s, {}};
}

}  // namespace brindle::cluster
