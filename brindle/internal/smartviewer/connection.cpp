#include "brindle/internal/smartviewer/connection.hpp"

#include <mutex>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/shared.hpp"

namespace brindle::smartviewer {
namespace {

std::string keyOrEmpty(const Session& session, std::string_view key) {
    return mapper::GetStringFromSession(key, session).value;
}

void logSavedMeeting(const Meeting& m) {
    if (!common::webSocketTraceOn()) return;
    common::OutputWebSocketLogf(
        "\n\t  Save Meeting:\n\t\t\tmeetingID: [{}]\n\t\t\tmodule: [{}]\n\t\t\tdataID: [{}]\n\t\t\tPresenters:[{}]"
        "\n\t\t\tAttendees: [{}]\n\t\t\tSyncInformation: [{}]\n\t\t\tInSession: [{}]",
        m.Id, m.Module, m.DataId, FormatMembers(m.Presenters), FormatMembers(m.Attendees),
        FormatValue(m.SyncInformation), m.InSession);
}

void logMeetings(const Dataset& dataset) {
    if (!common::webSocketTraceOn()) return;
    if (dataset.Meetings.empty()) {
        common::OutputWebSocketLog("Nobody is connecting to meeting.");
        return;
    }
    for (const auto& [id, m] : dataset.Meetings) {
        common::OutputWebSocketLogf("meeting: [{}] Presenters:[{}] Attendees: [{}] SyncInformation: [{}]", id,
                                    m.Presenters.size(), m.Attendees.size(), FormatValue(m.SyncInformation));
    }
}

// Removes the member only when the entry is this very connection: a later
// connection of the same user keeps its place.
void eraseIfSame(std::map<std::string, SessionPtr>& members, const std::string& userId, const SessionPtr& session) {
    auto it = members.find(userId);
    if (it != members.end() && it->second == session) members.erase(it);
}

void deleteLocked(Dataset& dataset, const SessionPtr& session, const DeleteResult& r) {
    auto it = dataset.Meetings.find(r.meetingId);
    if (it != dataset.Meetings.end()) {
        Meeting& m = it->second;
        auto& members = r.position == "presenter" ? m.Presenters : m.Attendees;
        eraseIfSame(members, r.userId, session);
        // Cluster mode: a joiner still waiting for its view, and what it was given.
        m.SeenSeq.erase(session.get());
        std::erase_if(m.Joiners, [&](const Joining& j) { return j.session == session; });
        bool memberGone = members.find(r.userId) == members.end();
        bool meetingGone = m.Presenters.empty() && m.Attendees.empty() && m.Joiners.empty();
        if (meetingGone) dataset.Meetings.erase(it);
        if (dataset.Shared) dataset.Shared->LeftLocked(r.meetingId, r.userId, memberGone, meetingGone);
    }
    logMeetings(dataset);
}

// Registers the connection in its meeting; the caller holds the write lock.
Meeting& saveLocked(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus) {
    std::string meetingId = keyOrEmpty(*session, "meeting_id");
    std::string module = keyOrEmpty(*session, "module");
    std::string dataId = keyOrEmpty(*session, "dataId");
    std::string position = keyOrEmpty(*session, "meeting_position");
    std::string userId = keyOrEmpty(*session, "user_id");

    auto [it, created] = dataset.Meetings.try_emplace(meetingId);
    Meeting& m = it->second;
    if (created) {
        m.Id = meetingId;
        m.Module = module;
        m.DataId = dataId;
        m.InSession = currentStatus == "begin";
    }
    (position == "presenter" ? m.Presenters : m.Attendees)[userId] = session;
    logSavedMeeting(m);
    return m;
}

}  // namespace

void Save(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus) {
    std::unique_lock lock(dataset.Mutex);
    saveLocked(dataset, session, currentStatus);
}

void Enter(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus) {
    std::unique_lock lock(dataset.Mutex);
    Meeting& m = saveLocked(dataset, session, currentStatus);
    session->Write(m.SyncInformation.empty() ? EmptyMeetingInfoReply()
                                             : Envelope("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", m.SyncInformation));
    m.InSession = currentStatus == "begin";
}

DeleteResult Delete(Dataset& dataset, const SessionPtr& session, bool withLock) {
    DeleteResult r;
    auto userId = mapper::GetStringFromSession("user_id", *session);
    if (userId.err) return r;
    r.userId = userId.value;
    auto meetingId = mapper::GetStringFromSession("meeting_id", *session);
    if (meetingId.err || meetingId.value.empty()) return r;
    auto position = mapper::GetStringFromSession("meeting_position", *session);
    if (position.err) {
        logger::Output("error", "something wrong for session." + position.err.Text());
        return r;
    }
    r.meetingId = meetingId.value;
    r.position = position.value;
    r.found = true;
    if (withLock) {
        std::unique_lock lock(dataset.Mutex);
        deleteLocked(dataset, session, r);
    } else {
        deleteLocked(dataset, session, r);
    }
    return r;
}

}  // namespace brindle::smartviewer
