// Entering and leaving meetings, running them and handing over the presenter role.
#include <mutex>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/connection.hpp"
#include "brindle/internal/smartviewer/http.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/internal/smartviewer/shared.hpp"

namespace brindle::smartviewer {
namespace {

constexpr std::string_view kConnectedUser = "DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER";
constexpr std::string_view kOperationMeeting = "DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING";

// Payloads are built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside a coroutine body.
Params twoParams(const char* name1, const std::string& value1, const char* name2, const std::string& value2) {
    return {{name1, {value1}}, {name2, {value2}}};
}

Payload connectedUser(const std::string& userId, const char* state) { return {{"id", userId}, {"state", state}}; }

Payload operationNotice(std::string_view operation, const std::string& subject) {
    return {{"operation", std::string(operation)}, {"subject", subject}};
}

// Makes the connection free to join again; its login stays. Delete must have run before, since it
// finds the meeting and the user's place through the values reset here.
void clearMeeting(Dataset& dataset, Session& session) {
    std::unique_lock lock(dataset.Mutex);
    SessionInformation& info = sessionInformation::Of(session);
    // Empty rather than absent; joinMeeting and Delete treat both as being in no meeting.
    info.MeetingId = std::string();
    info.Position = MeetingPosition::None;
}

// Does nothing when the meeting is no longer in the registry.
void setInSession(Dataset& dataset, const MeetingKey& meeting, bool running) {
    std::unique_lock lock(dataset.Mutex);
    if (auto it = dataset.Meetings.find(meeting); it != dataset.Meetings.end()) it->second.InSession = running;
}

// Pause, resume and finish: the meeting's state and its notice to the attendees.
void changeAndNotify(Dataset& dataset, const MeetingKey& meeting, bool running, const Payload& notice) {
    ChangeThenNotify(dataset, meeting, {"inSession", running}, Target::Attendee, kOperationMeeting, notice);
}

// The move and its announcement to everybody in one acquisition of the lock:
// when two members take over at once, everybody is told last of the one that
// presents.
Error handOver(Dataset& dataset, Session& sender, const std::string& userId, const MeetingKey& meeting) {
    const bool found = ChangeInOrderThenNotify(
        dataset, meeting, [&](Meeting& m) { HandOverLocked(m, &sender, userId); }, Target::All,
        "DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER", {{"presenterId", userId}});
    if (!found) return common::ErrorWithLogf("User is not present at the meeting.");
    return {};
}

}  // namespace

// The caller holds the write lock. All presenters become attendees first, then the user is moved
// back up, so a user who already presents simply ends as presenter again. Example: with alice
// presenting and bob attending, a call for bob leaves Presenters {bob} and Attendees {alice}. A
// null sender only demotes, and so does a user ID that is not in the meeting: the meeting is then
// left without a presenter.
void HandOverLocked(Meeting& m, Session* sender, const std::string& userId) {
    for (auto& [presenterId, presenter] : m.Presenters) {
        // Position and map have to change together: deleteLocked picks the map to search by the
        // position.
        sessionInformation::Of(*presenter).Position = MeetingPosition::Attendee;
        m.Attendees[presenterId] = std::move(presenter);
    }
    // The loop moved the pointers out and left null entries behind, which must not be seen by
    // anyone who walks the map.
    m.Presenters.clear();
    if (sender == nullptr) return;
    if (auto a = m.Attendees.find(userId); a != m.Attendees.end()) {
        sessionInformation::Of(*sender).Position = MeetingPosition::Presenter;
        // Moved before the erase, which would otherwise drop the entry's hold on the connection.
        m.Presenters[userId] = std::move(a->second);
        m.Attendees.erase(a);
    }
}

// Compares against the names from OperationName, so both directions share one spelling. The match
// is exact: "Start" gives nothing. A new operation needs an entry in this list as well as a case
// in the switch.
std::optional<Operation> ParseOperation(std::string_view text) {
    for (Operation op : {Operation::Start, Operation::Pause, Operation::Resume, Operation::Finish}) {
        if (text == OperationName(op)) return op;
    }
    return std::nullopt;
}

std::string_view OperationName(Operation operation) {
    switch (operation) {
        case Operation::Start: return "start";
        case Operation::Pause: return "pause";
        case Operation::Resume: return "resume";
        case Operation::Finish: return "finish";
    }
    return {};
}

// Takes no lock, so the answer describes this moment only; a hand-over may change it right
// afterwards.
bool isPresenter(const Session& session) {
    return sessionInformation::Of(session).Position.load() == MeetingPosition::Presenter;
}

// Checks the message, asks the web application about the meeting, then fills in the connection's
// information and registers it. The session is passed by value so that the connection lives on
// while the coroutine is suspended.
boost::asio::awaitable<Error> joinMeeting(Dataset& dataset, SessionPtr session, Payload& payload) {
    SessionInformation& info = sessionInformation::Of(*session);
    if (!info.User) co_return common::ErrorWithLog(mapper::NotPresent("user_id").Text());
    const SessionInformation::Login& login = *info.User;
    auto module = mapper::GetStringFromMap("module", payload);
    // A message without its fields is only logged; the client gets an error reply for a second
    // join or a refused meeting.
    if (module.err) co_return common::ErrorWithLog(module.err.Text());
    auto meetingId = mapper::GetStringFromMap("id", payload);
    if (meetingId.err) co_return common::ErrorWithLog(meetingId.err.Text());

    // One connection can be in one meeting at a time. The attempt is answered but not returned as
    // an error, and the present membership stays untouched.
    if (info.MeetingId && !info.MeetingId->empty()) {
        session->Write(ErrorReply("ALREADY_MEETING_AUTHED"));
        logger::Printf("info", "Already entered the meeting. : userId: [{}] meeting [{}]", login.UserId,
                       *info.MeetingId);
        co_return Error{};
    }

    auto [answer, rerr] = co_await GetFromCGI("svwrmeetingdetail", login.SessionId, login.Token,
                                              twoParams("module", module.value, "id", meetingId.value));
    // Used for every failure after the request. The meeting ID is not set yet at that point, so
    // the connection may try again.
    auto refuse = [&](const Error& e) {
        session->Write(ErrorReply("AUTH_MEETING_ERROR"));
        return common::ErrorWithLog(e.Text());
    };
    if (rerr) co_return refuse(rerr);
    auto dataId = mapper::GetStringFromMap("data_id", answer);
    if (dataId.err) co_return refuse(dataId.err);
    info.DataId = dataId.value;
    auto presenterId = mapper::GetStringFromMap("presenter_id", answer);
    if (presenterId.err) co_return refuse(presenterId.err);
    auto status = mapper::GetStringFromMap("current_status", answer);
    if (status.err) co_return refuse(status.err);

    // The role follows from the application's answer, not from anything the client sent.
    const bool presents = presenterId.value == login.UserId;
    // Module, ID and position must be set before the registration, which derives the meeting's key
    // and the member map from them.
    info.Module = module.value;
    info.MeetingId = meetingId.value;
    info.Position = presents ? MeetingPosition::Presenter : MeetingPosition::Attendee;
    if (dataset.Shared) {
        co_await dataset.Shared->Enter(session, status.value);
    } else {
        Enter(dataset, session, status.value);
    }

    // Announced after the registration, and only for attendees; a presenter's arrival produces no
    // notice.
    if (!presents) {
        ToMeeting(dataset, *sessionInformation::MeetingOf(info), Target::Presenter, kConnectedUser,
                  connectedUser(login.UserId, "enter"));
    }
    co_return Error{};
}

Error leaveMeeting(Dataset& dataset, const SessionPtr& session, Payload&) {
    logger::Printf("ws", "Exit meeting. RemoteAddr: [{}]", session->RemoteAddr());
    DeleteResult r = Delete(dataset, session, true);
    // Leaving without having joined is not an error and sends nothing.
    if (!r.found) return {};
    // Comes after Delete, which still needs the meeting ID and position; the notice below works
    // from the copies in the result.
    clearMeeting(dataset, *session);
    // Uses the position as read under the lock at removal, so a hand-over just before is taken
    // into account.
    if (r.position != MeetingPosition::Presenter) {
        ToMeeting(dataset, r.meeting, Target::Presenter, kConnectedUser, connectedUser(r.userId, "leave"));
    }
    return {};
}

// Only the presenter may change the state. Start takes its own path because it also reaches
// invited users outside the meeting; the other operations notify the attendees.
boost::asio::awaitable<Error> changeMeetingState(Dataset& dataset, SessionPtr session, Payload& payload) {
    const SessionInformation& info = sessionInformation::Of(*session);
    const std::optional<MeetingKey> meeting = sessionInformation::MeetingOf(info);
    if (!meeting) co_return common::ErrorWithLog(mapper::NotPresent("meeting_id").Text());
    if (!isPresenter(*session)) {
        co_return common::ErrorWithLogf("{} is not presenter.", sessionInformation::UserIdOrEmpty(info));
    }
    auto text = mapper::GetStringFromMap("operation", payload);
    if (text.err) co_return text.err;
    auto op = ParseOperation(text.value);
    if (!op) co_return common::ErrorWithLogf("invalid state: [{}]", text.value);
    // Start and resume give true, pause and finish give false.
    const bool running = *op == Operation::Start || *op == Operation::Resume;
    // The subject is optional: its error is not looked at, and the value is sent as it came back.
    Payload notice = operationNotice(OperationName(*op), mapper::GetStringFromMap("subject", payload).value);
    if (*op == Operation::Start) {
        // Set before the list is requested, so the meeting counts as running even if the
        // participants cannot be fetched.
        setInSession(dataset, *meeting, running);
        co_await startMeeting(dataset, session, notice);  // its failure is logged there
    } else {
        changeAndNotify(dataset, *meeting, running, notice);
    }
    co_return Error{};
}

// Fetches the invited users and sends each the notice. The notice is held by reference across the
// suspension; changeMeetingState keeps it in its own frame while it waits.
boost::asio::awaitable<Error> startMeeting(Dataset& dataset, SessionPtr session, const Payload& notice) {
    const SessionInformation& info = sessionInformation::Of(*session);
    if (!info.User) co_return common::ErrorWithLog(mapper::NotPresent("sessionId").Text());
    const SessionInformation::Login& login = *info.User;
    auto [answer, rerr] = co_await GetFromCGI("svwrmeetingparticipantslist", login.SessionId, login.Token,
                                              twoParams("module", info.Module, "data_id", info.DataId));
    if (rerr) {
        // The presenter is told only when the request itself fails; an answer without a usable
        // list is just logged.
        session->Write(ErrorReply("DENY_ACCESS_TO_MEETING"));
        co_return common::ErrorWithLog(rerr.Text());
    }
    auto list = mapper::GetMapFromMap("list", answer);
    if (list.err) co_return common::ErrorWithLog(list.err.Text());
    auto items = mapper::GetArrayFromMap("item", *list.value);
    if (items.err) co_return common::ErrorWithLog(items.err.Text());

    types::Message message = Envelope(kOperationMeeting, notice);  // the same text for every participant
    for (const auto& item : *items.value) {
        // An unusable entry is skipped, here and below, so that it does not keep the others from
        // being told.
        if (!item.is_object()) continue;
        auto id = mapper::GetStringFromMap("id", item);
        if (id.err) {
            common::ErrorWithLog(id.err.Text());
            continue;
        }
        // Addressed by user ID, not through the meeting, so a user who is logged in but has not
        // joined is reached too.
        ToUser(dataset, id.value, message);
    }
    co_return Error{};
}

// The sender takes the role for itself; the payload is not used, so nobody can be appointed by
// name.
boost::asio::awaitable<Error> assignPresenter(Dataset& dataset, SessionPtr session, Payload&) {
    const SessionInformation& info = sessionInformation::Of(*session);
    if (!info.User) co_return common::ErrorWithLog(mapper::NotPresent("user_id").Text());
    std::optional<MeetingKey> meeting = sessionInformation::MeetingOf(info);
    if (!meeting) co_return common::ErrorWithLog(mapper::NotPresent("meeting_id").Text());
    std::string userId = info.User->UserId;
    // With shared state the hand-over is decided there; otherwise the local registry is changed
    // directly.
    if (dataset.Shared) co_return co_await dataset.Shared->HandOver(session, userId, std::move(*meeting));
    co_return handOver(dataset, *session, userId, *meeting);
}

// Answers with the stored view so that a client can catch up. The shared view is tried first; the
// local copy serves a server running alone and the case where the shared one reports failure.
Error getSyncData(Dataset& dataset, const SessionPtr& session, Payload&) {
    const std::optional<MeetingKey> meeting = sessionInformation::MeetingOf(sessionInformation::Of(*session));
    if (!meeting) return common::ErrorWithLog(mapper::NotPresent("meeting_id").Text());
    {
        std::shared_lock lock(dataset.Mutex);
        // Cluster mode: the stored view, from Redis when it can be reached.
        if (dataset.Shared && dataset.Meetings.contains(*meeting)) {
            // Released for the call, as the registry's lock must not be held across a back-end
            // request.
            lock.unlock();
            if (dataset.Shared->GetSyncData(session, *meeting)) return {};
            lock.lock();
        }
        // Looked up afresh, because the meeting may have gone while the lock was released.
        auto it = dataset.Meetings.find(*meeting);
        if (it != dataset.Meetings.end()) {
            // Encoded under the shared lock, so no update can change the view halfway through.
            session->Write(Envelope("DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA", it->second.SyncInformation));
            return {};
        }
    }
    return common::ErrorWithLog("getsync: no meeting");
}

}  // namespace brindle::smartviewer
