#include "brindle/internal/gptcollaboration/dataset.hpp"

#include <algorithm>
#include <mutex>

#include "brindle/internal/gptcollaboration/sessionInformation.hpp"
#include "brindle/internal/gptcollaboration/shared.hpp"

namespace brindle::gptcollaboration::dataset {
namespace {

// The first and the last page of a user with a session are told to the other
// nodes (under the lock, so that they learn of them in the order they happened).
void index(Dataset& dataset, const std::string& sessionID, const std::string& userID) {
    if (++dataset.UsersBySession[sessionID][userID] == 1 && dataset.Shared) {
        dataset.Shared->PageLocked(sessionID, userID, /*listed=*/true, /*sessionGone=*/false);
    }
}

void unindex(Dataset& dataset, const std::string& sessionID, const std::string& userID) {
    auto bySession = dataset.UsersBySession.find(sessionID);
    if (bySession == dataset.UsersBySession.end()) return;
    auto user = bySession->second.find(userID);
    if (user == bySession->second.end()) return;
    if (--user->second > 0) return;
    bySession->second.erase(user);
    const bool sessionGone = bySession->second.empty();
    if (sessionGone) dataset.UsersBySession.erase(bySession);
    if (dataset.Shared) dataset.Shared->PageLocked(sessionID, userID, /*listed=*/false, sessionGone);
}

// Removes the first occurrence of the connection from the user's list and the
// index; the caller holds the lock. False when the user has no list.
bool removeFromList(Dataset& dataset, const std::string& userID, const SessionPtr& session) {
    auto entry = dataset.Connections.find(userID);
    if (entry == dataset.Connections.end()) return false;
    auto& list = entry->second;
    if (auto it = std::find(list.begin(), list.end(), session); it != list.end()) {
        list.erase(it);
        unindex(dataset, sessionInformation::Of(*session).SessionID, userID);
    }
    if (list.empty()) dataset.Connections.erase(entry);
    return true;
}

}  // namespace

bool Register(Dataset& dataset, const SessionPtr& session, const std::string& userID,
              const std::string& sessionID) {
    std::unique_lock lock(dataset.Mutex);
    SessionInformation& info = sessionInformation::Of(*session);
    if (info.Identified && info.UserID != userID) removeFromList(dataset, info.UserID, session);
    auto& list = dataset.Connections[userID];
    // A connection that states its user again keeps its place in the list.
    const bool listed = std::find(list.begin(), list.end(), session) != list.end();
    if (listed) unindex(dataset, info.SessionID, userID);
    info = SessionInformation{true, userID, sessionID};
    if (!listed) list.push_back(session);
    index(dataset, sessionID, userID);
    return !listed;
}

Unregistered Unregister(Dataset& dataset, const SessionPtr& session) {
    Unregistered out;
    std::unique_lock lock(dataset.Mutex);
    const SessionInformation& info = sessionInformation::Of(*session);
    if (!info.Identified) return out;
    out.identified = true;
    out.listed = removeFromList(dataset, info.UserID, session);
    if (!out.listed) return out;
    out.remaining.reserve(dataset.Connections.size());
    for (const auto& [userID, list] : dataset.Connections) out.remaining.push_back(userID);
    return out;
}

}  // namespace brindle::gptcollaboration::dataset
