/*
 * Lets a client enter a meeting once the webhook agrees. connect checks that the session has not
 * identified itself yet, draws a client id and suspends in auth while the webhook decides; auth
 * turns each way of failing into a ready HandlerResult. After approval the session's keys are
 * filled and the connection is registered, either through dataset.Shared or by saveConnection,
 * which changes the registry under dataset.Mutex. Only then are the meeting told and the reply
 * built, because both use the dataset. The lock is not held across a co_await here.
 */
#include <mutex>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/identification.hpp"
#include "brindle/internal/webmeeting/clientID.hpp"
#include "brindle/internal/webmeeting/handlers.hpp"
#include "brindle/internal/webmeeting/http.hpp"
#include "brindle/internal/webmeeting/mask.hpp"
#include "brindle/internal/webmeeting/notice.hpp"
#include "brindle/internal/webmeeting/sessionInformation.hpp"
#include "brindle/internal/webmeeting/shared.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

// "connect": the webhook decides, then the connection enters its meeting.
namespace brindle::webmeeting {
namespace {

// The lookup error is dropped, so a missing field does not stop connect here; missing metadata,
// for example, only fails later when encodeMetadata decodes it.
std::string optionalString(const Map& message, std::string_view key) {
    return mapper::GetStringFromMap(key, message).value;
}

// The identification wait is ended by the first "connect" that names a meeting.
bool alreadyConnected(Session& session) {
    return session.Identity().Current() == types::Identification::State::Stated;
}

// The reply type is "connection" for failures on the way to a decision, while refused answers with
// type "connect". Without a reason the field is absent from the reply, not empty.
HandlerResult connectionFailure(Error err, const char* reason = nullptr) {
    HandlerResult r;
    r.Reply.Members = {{"type", "connection"}};
    if (reason != nullptr) r.Reply.Members["reason"] = reason;
    r.Err = std::move(err);
    return r;
}

HandlerResult refused(const std::string& reason, Error err) {
    HandlerResult r;
    r.Reply.Members = {{"reason", reason}, {"type", "connect"}};
    r.Err = std::move(err);
    return r;
}

// The metadata as the webhook receives it: "session" and "token" percent-encoded.
Result<std::string> encodeMetadata(const std::string& metadata) {
    auto [object, err] = wire::DecodeObject(metadata);
    if (err) return {{}, err};
    // Both keys must be present as strings, otherwise the whole connect fails; other members pass
    // through unchanged. QueryEscape turns "s 1/+" into "s+1%2F%2B".
    for (const char* key : {"session", "token"}) {
        auto [value, getErr] = mapper::GetStringFromMap(key, object);
        if (getErr) return {{}, getErr};
        object[key] = wire::QueryEscape(value);
    }
    return {mapper::Marshal(object), {}};
}

// The connection's VideoQuality record for the reply, in field order.
std::string videoQualityJSON(Dataset& dataset, const std::string& connectID) {
    VideoQuality quality;
    {
        // Copied under the shared lock so that the serialising below runs without it. An unknown
        // meeting yields a default VideoQuality.
        std::shared_lock lock(dataset.Mutex);
        if (const Meeting* m = dataset.FindMeeting(connectID)) quality = m->VideoQuality;
    }
    return wire::WriteObject({{"Resolution", mapper::Marshal(Map(quality.Resolution))},
                              {"FrameRate", mapper::Marshal(Map(quality.FrameRate))}});
}

// Closes the older connections of the same user and drops the last one's states
// at once; it stays in its role list until its own OnDisconnect.
void replaceOlder(Dataset& dataset, Meeting& meeting, const std::string& userID) {
    std::optional<std::string> older;
    for (const auto& [clientID, user] : meeting.UserIDMap) {
        // An empty user id is compared like any other, so two connections without one replace each
        // other.
        if (user != userID) continue;
        older = clientID;
        auto it = dataset.Connections.find(clientID);
        if (it == dataset.Connections.end()) break;
        it->second.Session->Close();
    }
    if (!older) return;
    meeting.UserIDMap.erase(*older);
    DeleteWebRTCStatus(meeting, *older);
}

void storeKeys(Session& session, const std::string& connectID, const std::string& clientID, const std::string& role) {
    session.Keys().Set(keyConnectID, connectID);
    session.Keys().Set(keyClientID, clientID);
    session.Keys().Set(keyRole, role);
}

}  // namespace

// Expects an approved connection. The Connections entry, the role list, the user map and the
// status list change under one exclusive lock, so code that reads them under the mutex does not
// see a half-entered participant.
void saveConnection(Dataset& dataset, const SessionPtr& session, const std::string& connectID,
                    const std::string& clientID, const std::string& userID, const std::string& role) {
    storeKeys(*session, connectID, clientID, role);

    std::unique_lock lock(dataset.Mutex);
    dataset.Connections[clientID] = Connection{session, connectID};
    Meeting& meeting = dataset.Meetings[connectID];
    AppendToRole(meeting, role, clientID);
    // Must come before the new UserIDMap entry: otherwise the newcomer would match its own user id
    // and be closed. It also precedes the status loop, so the dropped connection gets no offer
    // entry.
    replaceOlder(dataset, meeting, userID);
    meeting.UserIDMap[clientID] = userID;
    WebRTCStatus status{clientID, {}};
    // Each pair is recorded once, in the later arrival's status. With a present and b joining, b
    // gets OfferTo {a: ready} and a's own status stays as it was.
    for (const auto& earlier : meeting.WebRTCStatus) status.OfferTo[earlier.ID] = stateReady;
    meeting.WebRTCStatus.push_back(std::move(status));
}

// The parameters are references kept across the webhook wait; connect awaits the call at once with
// strings from its own frame, which keeps them alive.
boost::asio::awaitable<AuthResult> auth(const std::string& connectID, const std::string& clientID,
                                        const std::string& userID, const std::string& role,
                                        const std::string& metadata) {
    auto [encoded, metaErr] = encodeMetadata(metadata);
    if (metaErr) co_return AuthResult{{}, connectionFailure(common::ErrorWithLog(metaErr.Text()))};

    Map request = {{"client_id", clientID}, {"connect_id", wire::QueryEscape(connectID)},
                   {"metadata", encoded},   {"multistream", false},
                   {"role", role},          {"user_id", userID}};
    auto [answer, hookErr] = co_await AccessToWebhook(request);
    if (hookErr) {
        co_return AuthResult{{}, connectionFailure(common::ErrorWithLog(hookErr.Text()), "AUTH_WEBHOOK_FAILURE")};
    }
    auto [allowed, allowedErr] = mapper::GetBooleanFromMap("allowed", answer);
    if (allowedErr) co_return AuthResult{{}, connectionFailure(common::ErrorWithLog(allowedErr.Text()))};
    // Written before the decision is acted on, so refusals leave this entry too.
    logger::Printf("info", "\n\t\tbody: {}\n\t\trequest parameter: {}\n\t\turl: {}\n\t", mapper::Marshal(answer),
                   mask::MaskedJSON(request), common::AnyCredentials().MaskText(config::Get("nodeWebhookURL")));
    if (allowed) co_return AuthResult{std::move(answer), {}};

    auto [reason, reasonErr] = mapper::GetStringFromMap("reason", answer);
    // A refusal without a usable reason is still a refusal and answers "unknown".
    if (reasonErr) co_return AuthResult{{}, refused("unknown", common::ErrorWithLog(reasonErr.Text()))};
    co_return AuthResult{{}, refused(reason, common::ErrorWithLog(reason))};
}

boost::asio::awaitable<HandlerResult> connect(Dataset& dataset, const SessionPtr& session, const Map& message) {
    if (alreadyConnected(*session)) {
        HandlerResult r = refused("ALREADY_CONNECTED", common::ErrorWithLogf("connect error: already connected. "
                                                                             "RemoteAddr: [{}]",
                                                                             session->RemoteAddr()));
        co_return r;
    }
    auto [connectID, idErr] = mapper::GetStringFromMap("connect_id", message);
    // Nothing has begun yet and Close stays unset, so the client may send a corrected connect
    // until its identification wait runs out.
    if (idErr) {
        logger::Printf("error", "auth_error: [{}]", mask::MaskedJSON(message));
        co_return dataInvalid("connect", idErr);
    }
    std::string userID = optionalString(message, "user_id");
    std::string role = optionalString(message, "role");
    std::string metadata = optionalString(message, "metadata");
    std::string clientID = NewClientID();
    // Has to precede the co_await: a second connect handled while the webhook is pending is then
    // stopped by alreadyConnected.
    session->Identity().Begin();

    AuthResult result = co_await auth(connectID, clientID, userID, role, metadata);
    if (result.Failure.Err) {
        common::CountIdentification(common::IdentificationResult::Refused);
        result.Failure.Close = true;  // a refused identification ends the connection
        co_return std::move(result.Failure);
    }

    auto eventMetaData = result.Answer.find("event_metadata");
    // Anything but an object is stored as an empty EventMetaData.
    session->Keys().Set(keyEventMetaData, eventMetaData != result.Answer.end() && eventMetaData->is_object()
                                              ? std::make_shared<const Map>(*eventMetaData)
                                              : EventMetaData{});
    common::CountIdentification(common::IdentificationResult::Accepted);
    if (dataset.Shared) {
        storeKeys(*session, connectID, clientID, role);
        co_await dataset.Shared->Enter(session, connectID, clientID, userID, role);
    } else {
        saveConnection(dataset, session, connectID, clientID, userID, role);
    }

    Map notice = {{"client_id", clientID},
                  {"connect_id", connectID},
                  {"data",
                   {{"SID_USER", userID},
                    {"client_id", clientID},
                    {"cmd", "update_member_connection"},
                    {"type", "connect"}}}};
    SpawnToMeeting(co_await boost::asio::this_coro::executor, dataset, std::move(notice), connectID);

    HandlerResult reply;
    reply.Reply.Members = {{"type", "connect"}};
    // Goes in as raw text, since a Map would sort FrameRate before Resolution.
    reply.Reply.Raw["data"] = videoQualityJSON(dataset, connectID);
    co_return reply;
}

}  // namespace brindle::webmeeting
