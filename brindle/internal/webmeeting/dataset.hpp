#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "brindle/internal/webmeeting/meeting.hpp"
#include "brindle/pkg/types/session.hpp"

namespace brindle::webmeeting {

class SharedMeetings;

// One authenticated connection. The hub owns the session; the registry never
// closes it except to replace an older connection of the same user.
struct Connection {
    SessionPtr Session;
    std::string ConnectID;
};

// The module's in-memory registry, one per server.
struct Dataset {
    // Written by saveConnection, OnDisconnect, the state-changing WebRTC actions
    // and the /api removals (writer lock); read by the senders and relays. Never
    // held across a co_await or an outbound request.
    std::shared_mutex Mutex;
    std::unordered_map<std::string, Connection> Connections;  // client id
    std::unordered_map<std::string, Meeting> Meetings;        // connect id

    // Cluster mode: membership and delivery across nodes; null when the server
    // runs alone, and then everything stays in this registry.
    std::shared_ptr<SharedMeetings> Shared;

    // The meeting of the connect id, or null after logging its absence. The caller
    // holds the lock.
    Meeting* GetMeeting(const std::string& connectID);

    // The meeting of the connect id, or null; no log line.
    Meeting* FindMeeting(const std::string& connectID);
};

}  // namespace brindle::webmeeting
