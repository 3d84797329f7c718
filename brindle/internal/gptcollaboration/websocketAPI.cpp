/*
 * Handles the life of a page's WebSocket: it starts the wait for identification, dispatches
 * incoming messages by their "action" and takes the page out of the registry when it goes. A
 * message passes from OnMessage through Action to connect, whose Reply comes back to Action, the
 * one place here that writes to the page. The Dataset is shared by the pages and held by
 * reference, so it must outlive these coroutines.
 */
#include "brindle/internal/gptcollaboration/websocketAPI.hpp"

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/identification.hpp"
#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/gptcollaboration/types.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration {

boost::asio::awaitable<void> OnConnect(SessionPtr session) {
    common::AwaitIdentification(session, brindle::types::MakeMessage("AUTH_TIMEOUT"));
    co_return;
}

boost::asio::awaitable<void> OnMessage(Dataset& dataset, SessionPtr session, std::string message) {
    // A credential may stand in a message that does not parse: the logged text is masked.
    auto [decoded, err] = mapper::Unmarshal(message);
    // A JSON null passes and goes on to the action lookup; lists, strings and numbers stop here.
    // Both this failure and a missing action are only logged, and the page gets no reply.
    if (err || !(decoded.is_object() || decoded.is_null())) {
        logger::Printf("error", "json parse error: {} remoteAddr: {}", types::Credentials().MaskText(message),
                       session->RemoteAddr());
        co_return;
    }
    auto action = mapper::GetStringFromMap("action", decoded);
    if (action.err) {
        logger::Printf("error", "no action parameters in the message: {} remoteAddr: {}",
                       types::Credentials().MaskText(message), session->RemoteAddr());
        co_return;
    }
    // Action takes the message by reference. That holds because decoded lives in this coroutine's
    // frame, which stays until the awaited call is done.
    co_await websocketAPI::Action(dataset, std::move(session), decoded, std::move(action.value));
}

boost::asio::awaitable<void> OnDisconnect(Dataset& dataset, SessionPtr session) {
    // Ends the identification wait first, as the page is leaving and has nothing more to identify.
    session->Identity().Stop();
    auto gone = dataset::Unregister(dataset, session);
    if (!gone.identified) {
        logger::Output("error", "DisconnectError: 'user_id' not found in session data");
        co_return;
    }
    if (!gone.listed) co_return;
    if (gone.remaining.empty()) {
        common::OutputWebSocketLog("Nobody is connecting.");
    }
    for (const auto& userID : gone.remaining) common::OutputWebSocketLogf("user: [{}]", userID);
}

}  // namespace brindle::gptcollaboration

namespace brindle::gptcollaboration::websocketAPI {
namespace {

using json = nlohmann::json;

// Reads a required text member; a missing one is logged with the whole message, masked.
Result<std::string> requiredText(const json& message, const char* key) {
    // The lookup's own error is replaced by one that names the key and has been logged, so callers
    // only pass it on.
    auto value = mapper::GetStringFromMap(key, message);
    if (value.err) {
        value.err = common::ErrorWithLogf("{} not found in payload. payload: [{}]", key,
                                          types::Describe(message, types::Credentials()));
    }
    return value;
}

}  // namespace

boost::asio::awaitable<void> Action(Dataset& dataset, SessionPtr session, const json& message, std::string action) {
    Reply result;
    if (action == "connect") {
        result = co_await connect(dataset, session, message);
    } else {
        result = {json{{"message", "unknown action"}}, common::ErrorWithLogf("unknown action: [{}]", action)};
    }
    // A reply without a message becomes an empty object, so there is always a place for the
    // status. A successful connect thus sends just {"status":"ok"}, an unknown action its message
    // and "ng".
    json reply = result.message && result.message->is_object() ? std::move(*result.message) : json::object();
    reply["status"] = result.err ? "ng" : "ok";
    session->Write(mapper::Marshal(reply));
    // Closing comes after the write, so that the page is sent its status before the connection
    // ends.
    if (result.close) session->Close();
}

// The ids are checked in order, so a message lacking both is answered for "user_id" only. The
// session is confirmed before it is registered; an unconfirmed page never enters the dataset.
boost::asio::awaitable<Reply> connect(Dataset& dataset, SessionPtr session, const json& message) {
    auto userID = requiredText(message, "user_id");
    if (userID.err) co_return Reply{json{{"message", "user_id not found in sent data."}}, userID.err};
    auto sessionID = requiredText(message, "session_id");
    if (sessionID.err) co_return Reply{json{{"message", "session_id not found in sent data."}}, sessionID.err};

    // A connect that states both ids ends the wait for identification; one that
    // lacks them leaves the wait running. A refused page is closed after the reply.
    session->Identity().Begin();
    // Asked before the registry's lock is taken: no lock is held across the request.
    if (!co_await http::ConfirmSession(userID.value, sessionID.value)) {
        common::CountIdentification(common::IdentificationResult::Refused);
        co_return Reply{std::nullopt, Error("the session is not confirmed by Tolvexa"), true};
    }
    common::CountIdentification(common::IdentificationResult::Accepted);
    // A page that Register turns down is told so, but without an error, so its status is still
    // "ok" and it stays open.
    if (!dataset::Register(dataset, session, userID.value, sessionID.value)) {
        co_return Reply{json{{"message", "session already connected"}}, {}};
    }
    co_return Reply{};
}

}  // namespace brindle::gptcollaboration::websocketAPI
