/*
 * Builds the JSON notices and sends them to the members of a meeting or the connections of a user.
 * A notice is serialised first, its recipients are collected under dataset.Mutex, and the writing
 * happens once the lock is released; ChangeInOrderThenNotify alone writes while holding it. When
 * dataset.Shared is set, ToMeeting and ChangeThenNotify also publish under that same lock, so
 * publications follow the order of the changes. Functions whose names end in Locked expect the
 * caller to hold the mutex.
 */
#include "brindle/internal/smartviewer/notice.hpp"

#include <mutex>

#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/internal/smartviewer/shared.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::smartviewer {
namespace {

// Copies the members except those of the user left out, and (for another
// node's notice) those whose stored view already holds it. The map key is the
// member's user ID (joins register under it), so no member's state is read.
void collect(const std::map<std::string, SessionPtr>& members, const std::string& leaveOutId,
             const std::map<const Session*, uint64_t>& seen, uint64_t seq, Recipients& to) {
    for (const auto& [userId, session] : members) {
        if (userId == leaveOutId) continue;
        // A seq of 0 marks a notice made on this node, which skips nobody here. Otherwise a member
        // whose view holds 5 is passed over for 4 and 5 and gets 6.
        if (seq > 0) {
            auto it = seen.find(session.get());
            if (it != seen.end() && it->second >= seq) continue;
        }
        to.push_back(session);
    }
}

// Who a notice goes to, read with the lock held; the member counts are logged
// once the lock is released.
struct Collected {
    Recipients to;
    bool found = false;
    size_t attendees = 0;
    size_t presenters = 0;
};

// For a single role both comparisons must agree: target Attendee and position Attendee give false
// == false, which is true. Any position other than Presenter counts as attendee.
bool reaches(Target target, MeetingPosition position) {
    return target == Target::All || (target == Target::Presenter) == (position == MeetingPosition::Presenter);
}

void collectMembers(const Meeting& meeting, Target target, const std::string& leaveOutId, uint64_t seq,
                    Recipients& to) {
    // An upper bound, as some members may be skipped. The present size is added because the list
    // may already hold recipients.
    to.reserve(to.size() + (target != Target::Presenter ? meeting.Attendees.size() : 0) +
               (target != Target::Attendee ? meeting.Presenters.size() : 0));
    if (target != Target::Presenter) collect(meeting.Attendees, leaveOutId, meeting.SeenSeq, seq, to);
    if (target != Target::Attendee) collect(meeting.Presenters, leaveOutId, meeting.SeenSeq, seq, to);
}

// Joiners get the notice after their stored view (cluster mode only: alone, a
// join is registered and answered under one acquisition and leaves none).
void keepForJoiners(Meeting& meeting, Target target, const std::string& leaveOutId, uint64_t seq,
                    const types::Message& message) {
    for (auto& j : meeting.Joiners) {
        // The same role and leave-out tests as for members, so a joiner misses nothing it would
        // have received as one.
        if (j.userId != leaveOutId && reaches(target, j.position)) j.queued.emplace_back(seq, message);
    }
}

// A shared lock is enough only while the meeting has no joiners, because queuing to them changes
// the meeting. An unknown meeting gives found == false and no recipients.
Collected collectLocked(Dataset& dataset, const MeetingKey& meeting, Target target,
                        const std::string& leaveOutId, const types::Message& message) {
    Collected out;
    auto it = dataset.Meetings.find(meeting);
    if (it == dataset.Meetings.end()) return out;
    Meeting& m = it->second;
    out.found = true;
    // Counts the whole maps before anyone is left out, so the logged number can exceed the number
    // of recipients.
    out.attendees = m.Attendees.size();
    out.presenters = m.Presenters.size();
    collectMembers(m, target, leaveOutId, 0, out.to);
    if (!m.Joiners.empty()) keepForJoiners(m, target, leaveOutId, 0, message);
    return out;
}

// The writer is checked before the text is formatted, so these calls cost little when debug is
// off. The location passed in is the sender's, not this helper's.
template <class... Args>
void debugLine(const std::source_location& where, fmt::format_string<Args...> format, Args&&... args) {
    if (logger::GetWriter("debug") == nullptr) return;  // off unless the server runs in debug mode
    logger::PrintWithCallStack("debug", logger::Layout::Of(format, args...), where);
}

}  // namespace

// Only the payload is escaped by Marshal. The type goes in as it is, so it must need no JSON
// escaping.
types::Message Envelope(std::string_view type, const mapper::Map& payload) {
    std::string text = R"({"type":")";
    text += type;
    text += R"(","payload":)";
    text += mapper::Marshal(payload);
    text += '}';
    return types::MakeMessage(std::move(text));
}

types::Message ErrorReply(std::string_view code) {
    return types::MakeMessage(std::string(R"({"type":"RECEIVE_ERROR","payload":{"code":")") + std::string(code) +
                              R"("}})");
}

types::Message AuthInfoReply() {
    // Built once on first use; C++ guarantees that this initialisation is thread safe.
    static const types::Message reply = types::MakeMessage(R"({"type":"RECEIVE_AUTH_INFO"})");
    return reply;
}

types::Message EmptyMeetingInfoReply() {
    static const types::Message reply =
        types::MakeMessage(R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})");
    return reply;
}

std::optional<Target> ParseTarget(std::string_view text) {
    // Comparing with TargetName keeps both directions in step, but a new Target must be added to
    // this list too.
    for (Target target : {Target::All, Target::Presenter, Target::Attendee}) {
        if (text == TargetName(target)) return target;
    }
    return std::nullopt;
}

std::string_view TargetName(Target target) {
    switch (target) {
        case Target::All: return "all";
        case Target::Presenter: return "presenter";
        case Target::Attendee: return "attendee";
    }
    return {};
}

void CollectLocked(Meeting& meeting, Target target, const std::string& leaveOutId, uint64_t seq,
                   const types::Message& message, Recipients& to) {
    collectMembers(meeting, target, leaveOutId, seq, to);
    keepForJoiners(meeting, target, leaveOutId, seq, message);
}

// Changes the stored state only and notifies nobody; the caller must hold the lock exclusively.
void ApplyChange(Meeting& meeting, const StateChange& change) {
    if (change.field == "inSession") {
        // Testing the type first makes a value that is not a boolean count as false, without
        // reaching get.
        meeting.InSession = change.value.is_boolean() && change.value.get<bool>();
    } else if (change.field.starts_with("pointer.")) {
        // "pointer." is 8 characters long, so "pointer.position" updates "position" inside the
        // pointer state. Any other field is replaced as a whole.
        updatePointerSyncInformation(meeting.SyncInformation, change.field.substr(8), change.value);
    } else {
        meeting.SyncInformation[change.field] = change.value;
    }
}

void Deliver(const Recipients& to, const types::Message& message) {
    for (const auto& session : to) session->Write(message);
}

namespace {

// The debug lines of a notice, then the notice itself.
void report(const Collected& c, const MeetingKey& meeting, Target target, const types::Message& message,
            const std::source_location& where) {
    if (!c.found) {
        debugLine(where, "No meeting found. id: [{}]", meeting.Id);
        return;
    }
    if (target != Target::Presenter) debugLine(where, "send to attendees: {}", c.attendees);
    if (target != Target::Attendee) debugLine(where, "send to presenters: {}", c.presenters);
    Deliver(c.to, message);
}

}  // namespace

void ToMeeting(Dataset& dataset, const MeetingKey& meeting, Target target, std::string_view type,
               const mapper::Map& payload, const Session* leaveOut, std::source_location where) {
    // The user ID stands in for the session, because members are stored by it and another node
    // could not use a pointer.
    std::string leaveOutId;
    if (leaveOut != nullptr) leaveOutId = sessionInformation::UserIdOrEmpty(sessionInformation::Of(*leaveOut));

    // Serialised before the lock is taken: the payload belongs to the caller.
    types::Message message = Envelope(type, payload);
    Collected c;
    if (dataset.Shared) {
        // Joiners may be queued to, and the publication keeps this lock's order.
        std::unique_lock lock(dataset.Mutex);
        c = collectLocked(dataset, meeting, target, leaveOutId, message);
        if (c.found) dataset.Shared->PublishLocked(meeting, target, leaveOutId, nullptr, message);
    } else {
        // Nothing is changed on this path, so notices can be collected in parallel.
        std::shared_lock lock(dataset.Mutex);
        c = collectLocked(dataset, meeting, target, leaveOutId, message);
    }
    report(c, meeting, target, message, where);
}

// The change and the choice of recipients share one acquisition, so no join can slip in between
// them. Writing happens after the unlock, so notices of two concurrent calls may arrive in either
// order; ChangeInOrderThenNotify is for cases where that matters.
void ChangeThenNotify(Dataset& dataset, const MeetingKey& meeting, StateChange change, Target target,
                      std::string_view type, const mapper::Map& payload, std::source_location where) {
    types::Message message = Envelope(type, payload);
    Collected c;
    {
        std::unique_lock lock(dataset.Mutex);
        if (auto it = dataset.Meetings.find(meeting); it != dataset.Meetings.end()) ApplyChange(it->second, change);
        c = collectLocked(dataset, meeting, target, {}, message);
        if (c.found && dataset.Shared) dataset.Shared->PublishLocked(meeting, target, {}, &change, message);
    }
    report(c, meeting, target, message, where);
}

// Writes under the lock, so members receive notices in the order of the changes. The change
// callback runs under it too and must not take the mutex again. Nothing is published here, and an
// unknown meeting returns false with nothing sent.
bool ChangeInOrderThenNotify(Dataset& dataset, const MeetingKey& meeting,
                             const std::function<void(Meeting&)>& change, Target target, std::string_view type,
                             const mapper::Map& payload, std::source_location where) {
    types::Message message = Envelope(type, payload);
    Collected c;
    {
        std::unique_lock lock(dataset.Mutex);
        auto it = dataset.Meetings.find(meeting);
        if (it == dataset.Meetings.end()) return false;
        change(it->second);
        c = collectLocked(dataset, meeting, target, {}, message);
        Deliver(c.to, message);
        // report delivers to whatever is left in the list, so without this each member would get
        // the notice twice. The counts for the debug lines remain.
        c.to.clear();
    }
    report(c, meeting, target, message, where);  // the debug lines
    return true;
}

void ToUser(Dataset& dataset, const std::string& userId, std::string_view type, const mapper::Map& payload) {
    ToUser(dataset, userId, Envelope(type, payload));
}

void ToUser(Dataset& dataset, const std::string& userId, const types::Message& message) {
    Recipients to;
    {
        std::shared_lock lock(dataset.Mutex);
        // Copies the list under the lock, so connections may come and go while the message is
        // written.
        if (auto it = dataset.Connections.find(userId); it != dataset.Connections.end()) to = it->second;
    }
    // Published even if the user has no connection here, since he may have one on another node.
    if (dataset.Shared) dataset.Shared->PublishToUser(userId, message);
    Deliver(to, message);
}

}  // namespace brindle::smartviewer
