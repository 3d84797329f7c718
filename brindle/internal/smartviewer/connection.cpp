/*
 * Keeps the registry of meetings in step with the connections that join and leave. A join runs
 * through saveLocked, which gets the meeting from MeetingOfLocked and files the connection by
 * position and user ID; Enter then also answers the joiner. A departure runs through deleteLocked,
 * which takes the entry out and drops a meeting that has nobody left. Functions ending in Locked
 * rely on the caller holding the write lock of Dataset::Mutex; Save and Enter take it themselves,
 * Delete only when withLock is true.
 */
#include "brindle/internal/smartviewer/connection.hpp"

#include <mutex>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/shared.hpp"

namespace brindle::smartviewer {
namespace {

// The trace check comes first so that the member lists and the view are not formatted when tracing
// is off.
void logSavedMeeting(const Meeting& m) {
    if (!common::webSocketTraceOn()) return;
    common::OutputWebSocketLogf(
        "\n\t  Save Meeting:\n\t\t\tmeetingID: [{}]\n\t\t\tmodule: [{}]\n\t\t\tdataID: [{}]\n\t\t\tPresenters:[{}]"
        "\n\t\t\tAttendees: [{}]\n\t\t\tSyncInformation: [{}]\n\t\t\tInSession: [{}]",
        m.Id, m.Module, m.DataId, FormatMembers(m.Presenters), FormatMembers(m.Attendees),
        FormatValue(m.SyncInformation), m.InSession);
}

// Walks the whole registry, so it must run under the lock; deleteLocked calls it after the removal
// to show what is left.
void logMeetings(const Dataset& dataset) {
    if (!common::webSocketTraceOn()) return;
    if (dataset.Meetings.empty()) {
        common::OutputWebSocketLog("Nobody is connecting to meeting.");
        return;
    }
    for (const auto& [key, m] : dataset.Meetings) {
        common::OutputWebSocketLogf("meeting: [{}] Presenters:[{}] Attendees: [{}] SyncInformation: [{}]", m.Id,
                                    m.Presenters.size(), m.Attendees.size(), FormatValue(m.SyncInformation));
    }
}

// Removes the member only when the entry is this very connection: a later
// connection of the same user keeps its place.
void eraseIfSame(std::map<std::string, SessionPtr>& members, const std::string& userId, const SessionPtr& session) {
    // Example: bob joins on connection A and then on B, and B replaces A under the key "bob". When
    // A closes, the entry holds B, the comparison fails and B stays.
    auto it = members.find(userId);
    if (it != members.end() && it->second == session) members.erase(it);
}

// Reads the position with the lock held: a hand-over moves the connection
// between the maps and sets its position in one acquisition of the lock.
void deleteLocked(Dataset& dataset, const SessionPtr& session, DeleteResult& r) {
    r.position = sessionInformation::Of(*session).Position.load();
    auto it = dataset.Meetings.find(r.meeting);
    if (it != dataset.Meetings.end()) {
        Meeting& m = it->second;
        // Any position other than Presenter is looked up among the attendees, the same split that
        // saveLocked uses when filing.
        auto& members = r.position == MeetingPosition::Presenter ? m.Presenters : m.Attendees;
        eraseIfSame(members, r.userId, session);
        // Cluster mode: a joiner still waiting for its view, and what it was given.
        m.SeenSeq.erase(session.get());
        std::erase_if(m.Joiners, [&](const Joining& j) { return j.session == session; });
        // Looked up after the erase: false means that another connection of the same user still
        // holds the place.
        bool memberGone = members.find(r.userId) == members.end();
        // A joiner still waiting for its view keeps the meeting alive even when both member maps
        // are empty.
        bool meetingGone = m.Presenters.empty() && m.Attendees.empty() && m.Joiners.empty();
        // This ends the life of m and members, so everything LeftLocked needs is worked out above.
        if (meetingGone) dataset.Meetings.erase(it);
        if (dataset.Shared) dataset.Shared->LeftLocked(r.meeting, r.userId, r.position, memberGone, meetingGone);
    }
    logMeetings(dataset);
}

}  // namespace

// The data ID and the running state are filled in only on creation; a later joiner gets the
// meeting as it stands.
Meeting& MeetingOfLocked(Dataset& dataset, const SessionInformation& info, const std::string& currentStatus) {
    // Information that names no meeting falls back to a key with the module and an empty ID.
    MeetingKey key = sessionInformation::MeetingOf(info).value_or(MeetingKey{info.Module, {}});
    // The key is passed as an lvalue, so the map keeps its own copy and the moves below do not
    // disturb it.
    auto [it, created] = dataset.Meetings.try_emplace(key);
    Meeting& m = it->second;
    if (created) {
        m.Id = std::move(key.Id);
        m.Module = std::move(key.Module);
        m.DataId = info.DataId;
        // Any status but "begin", for example "wait", creates the meeting as not running.
        m.InSession = currentStatus == "begin";
    }
    return m;
}

namespace {

// Registers the connection in its meeting; the caller holds the write lock.
Meeting& saveLocked(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus) {
    const SessionInformation& info = sessionInformation::Of(*session);
    Meeting& m = MeetingOfLocked(dataset, info, currentStatus);
    auto& members = info.Position.load() == MeetingPosition::Presenter ? m.Presenters : m.Attendees;
    // Replaces an earlier connection of the same user in this position; eraseIfSame later stops
    // the older one from removing the newer.
    members[sessionInformation::UserIdOrEmpty(info)] = session;
    logSavedMeeting(m);
    return m;
}

}  // namespace

// Sends nothing to the connection and, unlike Enter, leaves the running state of an existing
// meeting alone.
void Save(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus) {
    std::unique_lock lock(dataset.Mutex);
    saveLocked(dataset, session, currentStatus);
}

void Enter(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus) {
    std::unique_lock lock(dataset.Mutex);
    Meeting& m = saveLocked(dataset, session, currentStatus);
    session->Write(m.SyncInformation.empty() ? EmptyMeetingInfoReply()
                                             : Envelope("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", m.SyncInformation));
    // MeetingOfLocked sets this only for a new meeting; here every join brings it up to date.
    m.InSession = currentStatus == "begin";
}

// Does not reset the connection's own meeting ID and position; leaveMeeting does that afterwards
// with clearMeeting.
DeleteResult Delete(Dataset& dataset, const SessionPtr& session, bool withLock) {
    DeleteResult r;
    const SessionInformation& info = sessionInformation::Of(*session);
    if (!info.User) return r;
    r.userId = info.User->UserId;
    // A connection that has left holds an empty ID rather than none, so both count as being in no
    // meeting and a second call changes nothing.
    if (!info.MeetingId || info.MeetingId->empty()) return r;
    r.meeting = {info.Module, *info.MeetingId};
    r.found = true;
    if (withLock) {
        // The mutex is not recursive: a caller that already holds it must pass withLock false or
        // it would block here.
        std::unique_lock lock(dataset.Mutex);
        deleteLocked(dataset, session, r);
    } else {
        deleteLocked(dataset, session, r);
    }
    return r;
}

}  // namespace brindle::smartviewer
