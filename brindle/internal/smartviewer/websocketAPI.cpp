/*
 * Turns a viewer's text message into a call of the handler registered under its type. OnMessage
 * parses the envelope and drops a malformed one with a log line; Action then looks the type up,
 * first among the handlers that run straight through, then among those that may wait for the back
 * end. The handlers share the Dataset, whose Connections map, guarded here by its Mutex, lists the
 * open connections of each authenticated user. OnConnect starts the wait for authentication, and
 * OnDisconnect deletes the session's state before it takes the connection out of that map.
 */
#include "brindle/internal/smartviewer/websocketAPI.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/identification.hpp"
#include "brindle/internal/common/mask.hpp"
#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/connection.hpp"
#include "brindle/internal/smartviewer/notice.hpp"

namespace brindle::smartviewer {
namespace {

using SyncHandler = std::function<Error(Dataset&, const SessionPtr&, Payload&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Error>(Dataset&, SessionPtr, Payload&)>;

// Handlers that never wait for the back end run without a coroutine frame of their own.
const std::unordered_map<std::string, SyncHandler>& syncHandlers() {
    // Built once, on the first call. The keys are matched exactly, case included.
    static const std::unordered_map<std::string, SyncHandler> table = {
        {"DocumentViewer/Meeting/SEND_EXIT", leaveMeeting},
        {"DocumentViewer/Meeting/SEND_GET_SYNC_DATA", getSyncData},
        {"PresenterPointer/SEND_CHANGE_POINTER_COLOR", changePointerColor},
        {"PresenterPointer/SEND_CHANGE_POINTER_POSITION", changePointerPosition},
        {"PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL", changePointerSize},
        {"PresenterPointer/SEND_CHANGE_POINTER_STATUS", changePointerStatus},
        {"DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT", updateSharedDocument},
        {"FreehandMemo/SEND_ADD_FREEHAND_MEMO",
         [](Dataset& d, const SessionPtr& s, Payload& p) { return updateSharedMemo(d, s, p, MemoMode::Add); }},
        {"FreehandMemo/SEND_DELETE_FREEHAND_MEMO",
         [](Dataset& d, const SessionPtr& s, Payload& p) { return updateSharedMemo(d, s, p, MemoMode::Delete); }},
        {"FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", togglePresenterMemoVisibility},
    };
    return table;
}

const std::unordered_map<std::string, AsyncHandler>& asyncHandlers() {
    // AsyncHandler passes the session by value where SyncHandler passes a reference, so a handler
    // that suspends can keep its own shared pointer across the wait.
    static const std::unordered_map<std::string, AsyncHandler> table = {
        {"SEND_AUTH_INFO", auth},
        {"DocumentViewer/Meeting/SEND_MEETING_INFO", joinMeeting},
        {"DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", assignPresenter},
        {"DocumentViewer/Meeting/SEND_OPERATION_MEETING", changeMeetingState},
    };
    return table;
}

// The raw message for the error log with "sessionId" and "token" masked: a
// malformed authentication message must not put the user's credentials into a log.
std::string maskCredentials(std::string_view text) {
    static const common::CredentialNames names{"sessionId", "token"};
    return names.MaskText(text);
}

// Takes the connection out of the user's list of connections; false when the
// user has none (the connection never authenticated).
bool forgetConnection(Dataset& dataset, const SessionPtr& session, const std::string& userId) {
    // Held to the end of the function, because the trace output below reads the map as well.
    std::unique_lock lock(dataset.Mutex);
    auto it = dataset.Connections.find(userId);
    if (it == dataset.Connections.end()) return false;
    std::erase(it->second, session);
    // A user without connections keeps no entry, so an empty map means that nobody is connected,
    // which the trace below relies on.
    if (it->second.empty()) dataset.Connections.erase(it);
    if (!common::webSocketTraceOn()) return true;
    if (dataset.Connections.empty()) {
        common::OutputWebSocketLog("Nobody is connecting.");
        return true;
    }
    for (const auto& [user, list] : dataset.Connections) {
        common::OutputWebSocketLogf("user: [{}] connections: [{}]", user, list.size());
    }
    return true;
}

// Delete has to come first: its result carries the user id needed to find the connection's list,
// and the meeting and position needed for the notice. Without a list for that user there is
// nothing to announce.
void disconnect(Dataset& dataset, const SessionPtr& session) {
    DeleteResult r = Delete(dataset, session, true);
    if (!forgetConnection(dataset, session, r.userId)) return;
    // A presenter's departure is announced to nobody.
    if (r.position != MeetingPosition::Presenter) {
        ToMeeting(dataset, r.meeting, Target::Presenter, "DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER",
                  {{"id", r.userId}, {"state", "leave"}});
    }
}

}  // namespace

boost::asio::awaitable<void> OnConnect(SessionPtr session) {
    common::AwaitIdentification(session, ErrorReply("AUTH_TIMEOUT"));
    co_return;
}

boost::asio::awaitable<void> OnMessage(Dataset& dataset, SessionPtr session, std::string message) {
    auto [envelope, err] = mapper::Unmarshal(message);
    if (err || !envelope.is_object()) {
        logger::Printf("error", "json parse error: {} remoteAddr: {}", maskCredentials(message), session->RemoteAddr());
        co_return;
    }
    auto type = envelope.find("type");
    auto payload = envelope.find("payload");
    if (type == envelope.end() || !type->is_string() || payload == envelope.end()) {
        logger::Printf("error", "json parse error(cast type to string): {} remoteAddr: {}", maskCredentials(message),
                       session->RemoteAddr());
        co_return;
    }
    if (!payload->is_object()) {
        logger::Output("error", "payload is not object.");
        co_return;
    }
    // The payload and the type are passed as references into envelope, which lives in this
    // coroutine's frame; awaiting Action here keeps them valid while a handler is suspended. A
    // returned error is only logged at this point, so a reply to the client has to come from the
    // handler itself.
    if (Error aerr = co_await Action(dataset, session, *payload, type->get_ref<const std::string&>())) {
        logger::Output("info", aerr.Text());
    }
}

boost::asio::awaitable<void> OnDisconnect(Dataset& dataset, SessionPtr session) {
    disconnect(dataset, session);
    co_return;
}

boost::asio::awaitable<Error> Action(Dataset& dataset, SessionPtr session, Payload& payload, const std::string& type) {
    if (auto it = syncHandlers().find(type); it != syncHandlers().end()) {
        co_return it->second(dataset, session, payload);
    }
    if (auto it = asyncHandlers().find(type); it != asyncHandlers().end()) {
        co_return co_await it->second(dataset, std::move(session), payload);
    }
    // The line is logged here and the returned error is logged again by OnMessage, so one unknown
    // type leaves two entries.
    co_return common::ErrorWithLogf("type {} is not found. remoteAddr: {}", type, session->RemoteAddr());
}

}  // namespace brindle::smartviewer
