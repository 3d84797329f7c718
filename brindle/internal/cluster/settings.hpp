#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindle/pkg/types/error.hpp"

// The settings of cluster mode: where the shared Redis is, who this node is, and
// the timings of liveness and reconnection. Without clusterRedisURL the server
// runs alone, every state in memory.
namespace brindle::cluster {

// redis://host:port[/db]
struct RedisAddress {
    std::string host;
    uint16_t port = 6379;
    int db = 0;
};

// Parses clusterRedisURL. "rediss://" is refused: the Redis client library of
// this platform has no TLS.
Result<RedisAddress> ParseRedisURL(std::string_view url);

struct ClusterSettings {
    RedisAddress address;
    std::string password;  // clusterRedisPassword; sent in AUTH, never logged
    std::string nodeId;    // clusterNodeId, or generated at start
    // Every key and channel name starts with it, so that clusters can share a Redis.
    std::string prefix = "brindle:";
    // The heartbeat key lives this long unless refreshed (clusterHeartbeatTTLSeconds);
    // a node whose key is gone counts as dead and a survivor removes its members.
    std::chrono::milliseconds heartbeatTTL{5000};
    // How often the key is refreshed and dead nodes looked for (clusterHeartbeatSeconds).
    std::chrono::milliseconds heartbeatEvery{1000};
    // Reconnection after a loss: the first wait, doubled up to the last, with jitter.
    std::chrono::milliseconds reconnectFirst{100};
    std::chrono::milliseconds reconnectLast{2000};
    // A connection attempt (with AUTH, SELECT and the script loads) that has not
    // completed by then is given up and retried.
    std::chrono::milliseconds connectTimeout{2000};
    // The longest wait for a reply, and for the node's own probe on the
    // subscription connection; past it the connection counts as lost and is
    // made again (clusterCommandTimeoutSeconds; also sets connectTimeout).
    std::chrono::milliseconds commandTimeout{2000};
    // How long a meeting whose last members went with a dead node keeps its state
    // for their return to another node (clusterMeetingKeepSeconds).
    std::chrono::seconds orphanedMeetingKeep{120};
    // Events of a meeting kept for a joiner while it reads the meeting's stored
    // membership (one Redis round trip); more are dropped.
    std::size_t joinBacklog = 4096;
};

// The node id used when clusterNodeId is empty: host name and 8 random hex digits.
std::string GenerateNodeId();

// A node id may hold letters, digits, '-', '_' and '.' (1 to 64 of them): it is
// part of key names and of the member entries that a survivor parses.
Error CheckNodeId(std::string_view id);

// The cluster settings of the configuration store: none without clusterRedisURL,
// an error naming the key when a value is unusable. The timings are whole
// seconds; an absent key keeps ClusterSettings' default.
Result<std::optional<ClusterSettings>> SettingsFromConfig();

}  // namespace brindle::cluster
