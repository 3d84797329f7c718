#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brindle/internal/smartviewer/meetingKey.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/pkg/mapper/mapper.hpp"
#include "brindle/pkg/types/session.hpp"

namespace brindle::smartviewer {

class SharedMeetings;

// Cluster mode: a connection whose join waits for the meeting's stored view.
// Notices meant for it meanwhile are kept and queued after the view: local ones
// (sequence 0) always, other nodes' ones only when newer than the view.
struct Joining {
    SessionPtr session;
    std::string userId;
    MeetingPosition position = MeetingPosition::None;
    std::vector<std::pair<uint64_t, types::Message>> queued;
};

// One meeting with at least one registered connection.
struct Meeting {
    std::string Id;
    std::string Module;  // with Id, the meeting's key in the registry
    std::string DataId;  // fixed by the first join
    std::map<std::string, SessionPtr> Presenters;  // user ID -> connection
    std::map<std::string, SessionPtr> Attendees;   // user ID -> connection
    // The latest shared view state ("pointer", "pane", "freehandMemo") for late joiners.
    mapper::Map SyncInformation = mapper::Map::object();
    bool InSession = false;

    // Cluster mode only. The sequence number of the stored view each member was
    // given: another node's notice that is not newer is already in it.
    std::map<const Session*, uint64_t> SeenSeq;
    std::vector<Joining> Joiners;
    uint64_t HandoverSeq = 0;  // the latest presenter hand-over applied here
    // The number of the latest stored change applied to SyncInformation: an
    // older publication would set the view back.
    uint64_t ViewSeq = 0;
};

// The module's in-memory registry, one per server.
struct Dataset {
    // Every authenticated connection of each user, in the order they authenticated.
    std::map<std::string, std::vector<SessionPtr>> Connections;
    // Keyed by module and ID: ids of different modules name different meetings.
    std::map<MeetingKey, Meeting> Meetings;
    // Guards Connections, Meetings and everything inside each Meeting. Written by
    // authentication, joins, leaves, hand-overs, disconnects and sync updates;
    // read by notices. Never held across a co_await or a back-end request.
    std::shared_mutex Mutex;
    // Cluster mode: stored state and delivery across nodes; null when the server
    // runs alone, and then everything stays in this registry.
    std::shared_ptr<SharedMeetings> Shared;
};

// A decoded value written in full for the logs: maps as "map[k:v ...]" with
// sorted keys, lists as "[a b]", texts bare, integral numbers without a fraction.
std::string FormatValue(const mapper::Map& value);

// A meeting's members for the logs: "map[userID:{RemoteAddr:host:port} ...]".
std::string FormatMembers(const std::map<std::string, SessionPtr>& members);

}  // namespace brindle::smartviewer
