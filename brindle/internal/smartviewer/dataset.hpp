#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brindle/pkg/mapper/mapper.hpp"
#include "brindle/pkg/types/session.hpp"

namespace brindle::smartviewer {

// One meeting with at least one registered connection.
struct Meeting {
    std::string Id;
    std::string Module;  // fixed by the first join
    std::string DataId;  // fixed by the first join
    std::map<std::string, SessionPtr> Presenters;  // user ID -> connection
    std::map<std::string, SessionPtr> Attendees;   // user ID -> connection
    // The latest shared view state ("pointer", "pane", "freehandMemo") for late joiners.
    mapper::Map SyncInformation = mapper::Map::object();
    bool InSession = false;
};

// The module's in-memory registry, one per server.
struct Dataset {
    // Every authenticated connection of each user, in the order they authenticated.
    std::map<std::string, std::vector<SessionPtr>> Connections;
    std::map<std::string, Meeting> Meetings;
    // Guards Connections, Meetings and everything inside each Meeting. Written by
    // authentication, joins, leaves, hand-overs, disconnects and sync updates;
    // read by notices. Never held across a co_await or a back-end request.
    std::shared_mutex Mutex;
};

// A decoded value written in full for the logs: maps as "map[k:v ...]" with
// sorted keys, lists as "[a b]", texts bare, integral numbers without a fraction.
std::string FormatValue(const mapper::Map& value);

// A meeting's members for the logs: "map[userID:{RemoteAddr:host:port} ...]".
std::string FormatMembers(const std::map<std::string, SessionPtr>& members);

}  // namespace brindle::smartviewer
