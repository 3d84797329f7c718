/*
 * Takes a WebSocket session from its opening to its end. OnConnect starts the wait for
 * identification, OnMessage decodes a text and passes it to Action, and Action runs the matching
 * handler through dispatch and writes the reply. Handlers hand back a HandlerResult, whose Err
 * decides between "ok" and "ng" in one place. OnDisconnect takes the participant out of the
 * registry shared by the handlers and then, if the session has event metadata, reports the end to
 * the webhook.
 */
#include "brindle/internal/webmeeting/websocketAPI.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/identification.hpp"
#include "brindle/internal/webmeeting/debug.hpp"
#include "brindle/internal/webmeeting/handlers.hpp"
#include "brindle/internal/webmeeting/http.hpp"
#include "brindle/internal/webmeeting/mask.hpp"
#include "brindle/internal/webmeeting/notice.hpp"
#include "brindle/internal/webmeeting/sessionInformation.hpp"
#include "brindle/internal/webmeeting/shared.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::webmeeting {
namespace {

// Runs the handler of one action; the diagnostic action is handled by Action.
boost::asio::awaitable<HandlerResult> dispatch(Dataset& dataset, const SessionPtr& session, const Map& message,
                                               const std::string& action) {
    const Session& s = *session;
    // This handler is awaited and gets the shared pointer. The WebRTC handlers below are plain
    // functions, so the mutex they take is released before this coroutine can suspend.
    if (action == "connect") co_return co_await connect(dataset, session, message);
    if (action == "offer" || action == "answer" || action == "exchange_candidate") {
        co_return exchangeWebRTCInfo(dataset, s, message);
    }
    if (action == "get_offerable_clients") co_return getOfferableClients(dataset, s, message);
    if (action == "webrtc_started") co_return webRTCStarted(dataset, s, message);
    if (action == "stop_webrtc") co_return stopWebRTC(dataset, s, message);
    // Needed by the handlers that spawn their notices. It can be obtained only inside a coroutine,
    // so it is passed to them.
    auto executor = co_await boost::asio::this_coro::executor;
    if (action == "request_video_quality") co_return requestVideoQuality(dataset, s, message, executor);
    if (action == "await_request") co_return awaitRequest(dataset, s, message, executor);
    if (action == "await_response") co_return awaitResponse(dataset, s, message);
    // The unknown name is echoed as the type, and setting Err makes Action answer "ng".
    HandlerResult unknown;
    unknown.Reply.Members = {{"reason", "UNKNOWN_ACTION"}, {"type", action}};
    unknown.Err = common::ErrorWithLogf("unknown action: [{}]", action);
    co_return unknown;
}

// Takes the leaving participant out of the registry; true when the webhook
// should hear of it.
bool unregister(Dataset& dataset, const SessionInformation& info) {
    // Declared before the lock, so it is destroyed once the mutex is released.
    Outbox outbox;
    std::unique_lock lock(dataset.Mutex);
    Meeting* meeting = dataset.FindMeeting(info.ConnectID);
    if (meeting == nullptr) {
        logger::Printf("error", "DisconnectError: meeting information is not found: connectID: [{}]", info.ConnectID);
        // The meeting can go before a participant of another role leaves it; its
        // registration must not outlive the connection.
        dataset.Connections.erase(info.ClientID);
        return false;
    }
    Map stop = {{"client_id", info.ClientID}, {"reconnect", false}, {"type", "stop_webrtc"}};
    // Runs before Delete, while the meeting still holds the leaver's entries.
    ToUsersDuringWebRTC(dataset, outbox, stop, info.ClientID, info.ConnectID);
    Delete(*meeting, info.ClientID);
    dataset.Connections.erase(info.ClientID);
    // With a shared dataset the meeting's fate is left to LeftLocked. Otherwise it goes once no
    // chair and no normal participant remain, even if others are still connected. The meeting
    // pointer must not be used after the erase.
    if (dataset.Shared) {
        dataset.Shared->LeftLocked(*meeting, info.ConnectID, info.ClientID);
    } else if (meeting->Chair.empty() && meeting->Normal.empty()) {
        dataset.Meetings.erase(info.ConnectID);
    }
    return true;
}

}  // namespace

// Err is independent of the reason: called without an error, the reply still says DATA_INVALID but
// Action adds the result "ok".
HandlerResult dataInvalid(const std::string& type, Error err) {
    HandlerResult r;
    r.Reply.Members = {{"reason", "DATA_INVALID"}, {"type", type}};
    r.Err = std::move(err);
    return r;
}

boost::asio::awaitable<void> OnConnect(SessionPtr session) {
    // Called without being awaited, so the connection is not held up. OnDisconnect stops the
    // identification.
    common::AwaitIdentification(session, types::MakeMessage("AUTH_TIMEOUT"));
    co_return;
}

// The session and the text are taken by value, so they live in the coroutine while it is
// suspended. The dataset is a reference and must outlive it.
boost::asio::awaitable<void> OnMessage(Dataset& dataset, SessionPtr session, std::string message) {
    auto [decoded, err] = wire::DecodeObject(message);
    if (err) {
        logger::Printf("error", "json parse error: {} remoteAddr: {}", mask::MaskRaw(message), session->RemoteAddr());
        // No action is known yet, so the reply has no type. The logged text is masked first.
        session->Write(std::string(R"({"reason":"DATA_INVALID","result":"ng"})"));
        co_return;
    }
    auto action = decoded.find("action");
    // A missing action, or one that is no string, is logged and gets no reply at all.
    if (action == decoded.end() || !action->is_string()) {
        logger::Output("error", "action is not present.");
        co_return;
    }
    co_await Action(dataset, session, decoded, action->get<std::string>());
}

// Takes references, so the caller must keep the arguments alive until it completes, as OnMessage
// does by awaiting it.
boost::asio::awaitable<void> Action(Dataset& dataset, const SessionPtr& session, const Map& message,
                                    const std::string& action) {
    // Returns before the reply is built, so this action gets no "result" message from here.
    if (action == diagnosticAction) {
        LoggingData(dataset, session);
        co_return;
    }
    HandlerResult result = co_await dispatch(dataset, session, message, action);
    if (result.Err) logger::Output("error", result.Err.Text());
    result.Reply.Members["result"] = result.Err ? "ng" : "ok";
    auto [text, err] = wire::Marshal(result.Reply);
    if (err) {
        logger::Output("error", err.Text());
        // Sent when the reply cannot be turned into JSON; this text is not JSON itself.
        session->Write(std::string("message parseing error"));
    } else {
        session->Write(std::move(text));
    }
    // Queued behind the reply, so the client reads the reason first.
    if (result.Close) session->Close();
}

boost::asio::awaitable<void> OnDisconnect(Dataset& dataset, SessionPtr session) {
    session->Identity().Stop();
    // A copy of the session's data, so it stays usable for the webhook after the registry entry is
    // gone.
    SessionInformation info = sessionInformation::Get(*session);
    // A session that lacks either ID did not join, so there is nothing to unregister, and it can
    // still be reported below. One whose meeting is already gone is not reported.
    if (!info.ClientID.empty() && !info.ConnectID.empty() && !unregister(dataset, info)) co_return;
    if (!info.EventMetaData) co_return;
    Map destroyed = {{"client_id", info.ClientID},
                     {"connect_id", info.ConnectID},
                     {"event_metadata", *info.EventMetaData},
                     {"type", "connection.destroyed"}};
    // The registry mutex was released when unregister returned, so a slow webhook does not hold up
    // other sessions. A failure is logged and not retried.
    auto [answer, err] = co_await AccessToWebhook(std::move(destroyed));
    if (err) common::ErrorWithLog(err.Text());
}

}  // namespace brindle::webmeeting
