#pragma once

#include <map>
#include <string>
#include <vector>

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

struct Meeting {
    std::vector<std::string> Chair;   // client ids, joining order
    std::vector<std::string> Normal;  // client ids, joining order
    std::vector<webmeeting::WebRTCStatus> WebRTCStatus;  // every participant, joining order
    std::map<std::string, std::string> UserIDMap;       // client id to user id
    webmeeting::VideoQuality VideoQuality;
};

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
