/*
 * Edits and searches the membership of one meeting in place, by client id, and takes no lock
 * itself. Delete builds on DeleteWebRTCStatus; removing an id that is not there changes nothing,
 * so both can be repeated. Removals keep the remaining entries in joining order.
 */
#include "brindle/internal/webmeeting/meeting.hpp"

#include <algorithm>

namespace brindle::webmeeting {
namespace {

void eraseAll(std::vector<std::string>& ids, const std::string& clientID) {
    ids.erase(std::remove(ids.begin(), ids.end(), clientID), ids.end());
}

}  // namespace

void DeleteWebRTCStatus(Meeting& meeting, const std::string& clientID) {
    auto& statuses = meeting.WebRTCStatus;
    statuses.erase(std::remove_if(statuses.begin(), statuses.end(),
                                  [&](const WebRTCStatus& s) { return s.ID == clientID; }),
                   statuses.end());
    for (auto& s : statuses) s.OfferTo.erase(clientID);
}

void Delete(Meeting& meeting, const std::string& clientID) {
    DeleteWebRTCStatus(meeting, clientID);
    eraseAll(meeting.Chair, clientID);
    eraseAll(meeting.Normal, clientID);
    meeting.UserIDMap.erase(clientID);
}

void AppendToRole(Meeting& meeting, const std::string& role, const std::string& clientID) {
    if (role == "chair") meeting.Chair.push_back(clientID);
    if (role == "normal") meeting.Normal.push_back(clientID);
}

WebRTCStatus* FindWebRTCStatus(Meeting& meeting, const std::string& clientID) {
    for (auto& s : meeting.WebRTCStatus) {
        if (s.ID == clientID) return &s;
    }
    return nullptr;
}

const WebRTCStatus* FindWebRTCStatus(const Meeting& meeting, const std::string& clientID) {
    // The cast only lets both overloads share one search; the other one modifies nothing, and the
    // result is const again here.
    return FindWebRTCStatus(const_cast<Meeting&>(meeting), clientID);
}

}  // namespace brindle::webmeeting
