// Entering and leaving meetings, running them and handing over the presenter role.
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/connection.hpp"
#include "brindle/internal/smartviewer/http.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/shared.hpp"

namespace brindle::smartviewer {
namespace {

constexpr std::string_view kConnectedUser = "DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER";
constexpr std::string_view kOperationMeeting = "DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING";
constexpr const char* kStartKeys[] = {"module", "dataId", "sessionId", "token"};

// Payloads are built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside a coroutine body.
Params twoParams(const char* name1, const std::string& value1, const char* name2, const std::string& value2) {
    return {{name1, {value1}}, {name2, {value2}}};
}

Payload connectedUser(const std::string& userId, const char* state) { return {{"id", userId}, {"state", state}}; }

Payload operationNotice(const std::string& operation, const std::string& subject) {
    return {{"operation", operation}, {"subject", subject}};
}

void clearMeetingKeys(Dataset& dataset, Session& session) {
    std::unique_lock lock(dataset.Mutex);
    session.Keys().Set("meeting_id", std::string());
    session.Keys().Set("meeting_position", std::string());
}

void setInSession(Dataset& dataset, const std::string& meetingId, bool running) {
    std::unique_lock lock(dataset.Mutex);
    if (auto it = dataset.Meetings.find(meetingId); it != dataset.Meetings.end()) it->second.InSession = running;
}

// Pause, resume and finish: the meeting's state and its notice to the attendees.
void changeAndNotify(Dataset& dataset, const std::string& meetingId, bool running, const Payload& notice) {
    ChangeThenNotify(dataset, meetingId, {"inSession", running}, "attendee", kOperationMeeting, notice);
}

Error handOver(Dataset& dataset, Session& sender, const std::string& userId, const std::string& meetingId) {
    std::unique_lock lock(dataset.Mutex);
    auto it = dataset.Meetings.find(meetingId);
    if (it == dataset.Meetings.end()) return common::ErrorWithLogf("User is not present at the meeting.");
    HandOverLocked(it->second, &sender, userId);
    return {};
}

// Sent from a task of its own, after the lock is released, so that it sees the
// registry after the move.
void announcePresenter(const boost::asio::any_io_executor& executor, Dataset& dataset, std::string meetingId,
                       std::string userId) {
    boost::asio::post(executor, [&dataset, meetingId = std::move(meetingId), userId = std::move(userId)] {
        ToMeeting(dataset, meetingId, "all", "DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER",
                  {{"presenterId", userId}});
    });
}

}  // namespace

void HandOverLocked(Meeting& m, Session* sender, const std::string& userId) {
    for (auto& [presenterId, presenter] : m.Presenters) {
        presenter->Keys().Set("meeting_position", std::string("attendee"));
        m.Attendees[presenterId] = std::move(presenter);
    }
    m.Presenters.clear();
    if (sender == nullptr) return;
    if (auto a = m.Attendees.find(userId); a != m.Attendees.end()) {
        sender->Keys().Set("meeting_position", std::string("presenter"));
        m.Presenters[userId] = std::move(a->second);
        m.Attendees.erase(a);
    }
}

bool isPresenter(const Session& session) {
    auto position = mapper::GetStringFromSession("meeting_position", session);
    if (position.err) {
        logger::Output("error", position.err.Text());
        return false;
    }
    return position.value == "presenter";
}

boost::asio::awaitable<Error> joinMeeting(Dataset& dataset, SessionPtr session, Payload& payload) {
    auto userId = mapper::GetStringFromSession("user_id", *session);
    if (userId.err) co_return common::ErrorWithLog(userId.err.Text());
    auto module = mapper::GetStringFromMap("module", payload);
    if (module.err) co_return common::ErrorWithLog(module.err.Text());
    auto meetingId = mapper::GetStringFromMap("id", payload);
    if (meetingId.err) co_return common::ErrorWithLog(meetingId.err.Text());

    if (auto current = mapper::GetStringFromSession("meeting_id", *session); !current.err && !current.value.empty()) {
        session->Write(ErrorReply("ALREADY_MEETING_AUTHED"));
        logger::Printf("info", "Already entered the meeting. : userId: [{}] meeting [{}]", userId.value, current.value);
        co_return Error{};
    }

    auto sessionId = mapper::GetStringFromSession("sessionId", *session);
    auto token = mapper::GetStringFromSession("token", *session);
    if (sessionId.err || token.err) {
        session->Write(ErrorReply("AUTH_MEETING_ERROR"));
        session->Close();
        co_return common::ErrorWithLog((sessionId.err ? sessionId.err : token.err).Text());
    }

    auto [answer, rerr] = co_await GetFromCGI("svwrmeetingdetail", sessionId.value, token.value,
                                              twoParams("module", module.value, "id", meetingId.value));
    auto refuse = [&](const Error& e) {
        session->Write(ErrorReply("AUTH_MEETING_ERROR"));
        return common::ErrorWithLog(e.Text());
    };
    if (rerr) co_return refuse(rerr);
    auto dataId = mapper::GetStringFromMap("data_id", answer);
    if (dataId.err) co_return refuse(dataId.err);
    session->Keys().Set("dataId", dataId.value);
    auto presenterId = mapper::GetStringFromMap("presenter_id", answer);
    if (presenterId.err) co_return refuse(presenterId.err);
    auto status = mapper::GetStringFromMap("current_status", answer);
    if (status.err) co_return refuse(status.err);

    const std::string position = presenterId.value == userId.value ? "presenter" : "attendee";
    session->Keys().Set("module", module.value);
    session->Keys().Set("meeting_id", meetingId.value);
    session->Keys().Set("meeting_position", position);
    if (dataset.Shared) {
        co_await dataset.Shared->Enter(session, status.value);
    } else {
        Enter(dataset, session, status.value);
    }

    if (position == "attendee") {
        ToMeeting(dataset, meetingId.value, "presenter", kConnectedUser, connectedUser(userId.value, "enter"));
    }
    co_return Error{};
}

Error leaveMeeting(Dataset& dataset, const SessionPtr& session, Payload&) {
    logger::Printf("ws", "Exit meeting. RemoteAddr: [{}]", session->RemoteAddr());
    DeleteResult r = Delete(dataset, session, true);
    if (!r.found) return {};
    clearMeetingKeys(dataset, *session);
    if (r.position != "presenter") {
        ToMeeting(dataset, r.meetingId, "presenter", kConnectedUser, connectedUser(r.userId, "leave"));
    }
    return {};
}

boost::asio::awaitable<Error> changeMeetingState(Dataset& dataset, SessionPtr session, Payload& payload) {
    auto meetingId = mapper::GetStringFromSession("meeting_id", *session);
    if (meetingId.err) co_return common::ErrorWithLog(meetingId.err.Text());
    if (!isPresenter(*session)) {
        co_return common::ErrorWithLogf("{} is not presenter.", mapper::GetStringFromSession("user_id", *session).value);
    }
    auto operation = mapper::GetStringFromMap("operation", payload);
    if (operation.err) co_return operation.err;
    const std::string& op = operation.value;
    if (op != "start" && op != "pause" && op != "resume" && op != "finish") {
        co_return common::ErrorWithLogf("invalid state: [{}]", op);
    }
    const bool running = op == "start" || op == "resume";
    Payload notice = operationNotice(op, mapper::GetStringFromMap("subject", payload).value);
    if (op == "start") {
        setInSession(dataset, meetingId.value, running);
        co_await startMeeting(dataset, session, notice);  // its failure is logged there
    } else {
        changeAndNotify(dataset, meetingId.value, running, notice);
    }
    co_return Error{};
}

boost::asio::awaitable<Error> startMeeting(Dataset& dataset, SessionPtr session, const Payload& notice) {
    std::vector<std::string> keys;
    for (const char* name : kStartKeys) {
        auto v = mapper::GetStringFromSession(name, *session);
        if (v.err) co_return common::ErrorWithLog(v.err.Text());
        keys.push_back(std::move(v.value));
    }
    const std::string& module = keys[0];
    const std::string& dataId = keys[1];
    const std::string& sessionId = keys[2];
    const std::string& token = keys[3];

    auto [answer, rerr] =
        co_await GetFromCGI("svwrmeetingparticipantslist", sessionId, token, twoParams("module", module, "data_id", dataId));
    if (rerr) {
        session->Write(ErrorReply("DENY_ACCESS_TO_MEETING"));
        co_return common::ErrorWithLog(rerr.Text());
    }
    auto list = mapper::GetMapFromMap("list", answer);
    if (list.err) co_return common::ErrorWithLog(list.err.Text());
    auto items = mapper::GetArrayFromMap("item", *list.value);
    if (items.err) co_return common::ErrorWithLog(items.err.Text());

    types::Message message = Envelope(kOperationMeeting, notice);  // the same text for every participant
    for (const auto& item : *items.value) {
        if (!item.is_object()) continue;
        auto id = mapper::GetStringFromMap("id", item);
        if (id.err) {
            common::ErrorWithLog(id.err.Text());
            continue;
        }
        ToUser(dataset, id.value, message);
    }
    co_return Error{};
}

boost::asio::awaitable<Error> assignPresenter(Dataset& dataset, SessionPtr session, Payload&) {
    auto userId = mapper::GetStringFromSession("user_id", *session);
    if (userId.err) co_return common::ErrorWithLog(userId.err.Text());
    auto meetingId = mapper::GetStringFromSession("meeting_id", *session);
    if (meetingId.err) co_return common::ErrorWithLog(meetingId.err.Text());
    if (dataset.Shared) co_return co_await dataset.Shared->HandOver(session, userId.value, meetingId.value);
    if (Error err = handOver(dataset, *session, userId.value, meetingId.value)) co_return err;

    announcePresenter(co_await boost::asio::this_coro::executor, dataset, meetingId.value, userId.value);
    co_return Error{};
}

Error getSyncData(Dataset& dataset, const SessionPtr& session, Payload&) {
    auto meetingId = mapper::GetStringFromSession("meeting_id", *session);
    if (meetingId.err) return common::ErrorWithLog(meetingId.err.Text());
    {
        std::shared_lock lock(dataset.Mutex);
        // Cluster mode: the stored view, from Redis when it can be reached.
        if (dataset.Shared && dataset.Meetings.contains(meetingId.value)) {
            lock.unlock();
            if (dataset.Shared->GetSyncData(session, meetingId.value)) return {};
            lock.lock();
        }
        auto it = dataset.Meetings.find(meetingId.value);
        if (it != dataset.Meetings.end()) {
            session->Write(Envelope("DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA", it->second.SyncInformation));
            return {};
        }
    }
    return common::ErrorWithLog("getsync: no meeting");
}

}  // namespace brindle::smartviewer
