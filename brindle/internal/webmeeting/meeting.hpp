#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One video meeting: who takes part in which role, which user stands behind each
// participant, and which pairs of participants have WebRTC running.
namespace brindle::webmeeting {

// The states of a pair, held by the later of the two participants.
inline constexpr const char* stateReady = "ready";
inline constexpr const char* stateStarted = "started";

struct WebRTCStatus {
    std::string ID;
    // Peer client id to "ready" or "started"; only towards peers that were
    // registered when ID joined.
    std::map<std::string, std::string> OfferTo;
};

struct VideoQuality {
    std::string Resolution;
    std::string FrameRate;
};

// Cluster mode only. The fields above then hold the meeting as every node sees
// it: members of other nodes are in the lists and maps too, and delivery still
// reaches only this node's connections. These fields say where the members are
// and in which order they joined (the number Redis gave each join), so that
// every node derives the same pair states.
struct MeetingMirror {
    std::map<std::string, uint64_t> JoinSeq;        // every member
    std::map<std::string, std::string> RemoteNode;  // members of other nodes: their node
    std::set<std::string> Removed;                  // members of other nodes removed through /api
    std::set<std::string> Local;                    // members connected to this node
    bool Mirrored = false;  // the stored membership has been read from Redis
    uint64_t Seq = 0;       // the latest numbered event applied
    int Joining = 0;        // local joins waiting for Redis; they keep the meeting
    // Events that came before the stored membership was read, applied after it.
    std::vector<nlohmann::json> Pending;
};

struct Meeting {
    std::vector<std::string> Chair;   // client ids, joining order
    std::vector<std::string> Normal;  // client ids, joining order
    std::vector<webmeeting::WebRTCStatus> WebRTCStatus;  // every participant, joining order
    std::map<std::string, std::string> UserIDMap;       // client id to user id
    webmeeting::VideoQuality VideoQuality;
    MeetingMirror Cluster;
};

// Places the participant in Chair or Normal by its role (any other role: neither).
void AppendToRole(Meeting& meeting, const std::string& role, const std::string& clientID);

// Removes one participant from every list and map of the meeting, never the
// meeting itself. The caller holds the writer lock.
void Delete(Meeting& meeting, const std::string& clientID);

// Drops the participant's own status entry and every state other entries hold
// towards it.
void DeleteWebRTCStatus(Meeting& meeting, const std::string& clientID);

// The participant's own status entry, or null.
WebRTCStatus* FindWebRTCStatus(Meeting& meeting, const std::string& clientID);
const WebRTCStatus* FindWebRTCStatus(const Meeting& meeting, const std::string& clientID);

}  // namespace brindle::webmeeting
