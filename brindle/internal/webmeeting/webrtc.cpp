/*
 * Answers client messages that set up, track and stop WebRTC between the participants of one
 * meeting. A handler identifies the sender from its session, takes the dataset mutex, finds the
 * meeting by the sender's ConnectID and returns a HandlerResult; writing the reply is left to the
 * caller. Handlers that change pair states or the video quality hold the mutex exclusively, the
 * others share it. Messages for other participants go through an Outbox, a task spawned on the
 * executor, or, when dataset.Shared is set, to another node. The pair states live in the OfferTo
 * map of one side, which getOfferableClients reads and webRTCStarted and stopWebRTC move between
 * ready and started.
 */
#include <mutex>
#include <shared_mutex>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/webmeeting/handlers.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/mask.hpp"
#include "brindle/internal/webmeeting/notice.hpp"
#include "brindle/internal/webmeeting/sessionInformation.hpp"
#include "brindle/internal/webmeeting/shared.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

// The WebRTC actions: relaying negotiation between participants, the pair states,
// the meeting's video quality and the await request/response relay.
namespace brindle::webmeeting {
namespace {

// An unknown client gives an empty user ID rather than an error. The result is a copy, but the
// lookup itself needs the caller to hold the dataset mutex.
std::string userIDOf(const Meeting& meeting, const std::string& clientID) {
    auto it = meeting.UserIDMap.find(clientID);
    return it == meeting.UserIDMap.end() ? std::string() : it->second;
}

// The message relayed to the target of "offer", "answer" or "exchange_candidate";
// an offer carries the ICE list made for the target.
Result<std::string> relayText(const std::string& action, const std::string& sender, const std::string& userID,
                              const Map& message, const std::string& iceServers) {
    // Anything but an object, or no data at all, is relayed as JSON null instead of being refused:
    // "data":"not an object" reaches the target as "data":null.
    auto data = message.find("data");
    Map relayed = {{"client_id", sender}, {"data", data != message.end() && data->is_object() ? *data : Map()},
                   {"type", action}};
    // Answers and candidates stop here, so they carry neither an ICE list nor the sender's user
    // ID.
    if (action != "offer") return wire::Marshal(relayed);
    // The ICE list keeps its record order, so the offer is written member by member.
    auto [dataJSON, err] = wire::Marshal(relayed["data"]);
    if (err) return {{}, err};
    // iceServers and dataJSON are already JSON text and go in unchanged, while the plain strings
    // pass through Marshal to be quoted and escaped. The members stand in alphabetical order,
    // which is also how a Map would write them.
    return {wire::WriteObject({{"client_id", mapper::Marshal(Map(sender))},
                               {"data", dataJSON},
                               {"iceServers", iceServers},
                               {"type", mapper::Marshal(Map(action))},
                               {"user_id", mapper::Marshal(Map(userID))}}),
            {}};
}

// The reply of handlers that push data to participants. It confirms that the request was accepted,
// not that somebody received it.
HandlerResult push() {
    HandlerResult r;
    r.Reply.Members = {{"type", "push"}};
    return r;
}

}  // namespace

// Serves three actions with one path: the action name is copied into the relayed message, into the
// error texts and into the reply, where "offer" becomes "sent_offer". Pair states are left alone,
// so the same offer can be relayed repeatedly, and a client may name itself as the target.
HandlerResult exchangeWebRTCInfo(Dataset& dataset, const Session& session, const Map& message) {
    std::string action = message.value("action", "");
    auto fail = [&](Error err) { return dataInvalid(action, std::move(err)); };
    auto sender = sessionInformation::Get(session);

    // Declared before the lock, so it is destroyed after the mutex has been released. Keep this
    // order here and in the other handlers that use an Outbox.
    Outbox outbox;
    std::shared_lock lock(dataset.Mutex);
    // A sender that has not joined a meeting is turned away before its client_id is even read.
    const Meeting* meeting = dataset.FindMeeting(sender.ConnectID);
    if (meeting == nullptr) return fail(common::ErrorWithLogf("{} error: [{}]", action, mask::MaskedJSON(message)));
    auto [target, idErr] = mapper::GetStringFromMap("client_id", message);
    if (idErr) return fail(common::ErrorWithLogf("{} error: [{}]", action, mask::MaskedJSON(message)));
    auto it = dataset.Connections.find(target);
    // In cluster mode the target may be a member of the meeting on another node.
    const std::string* remote =
        it == dataset.Connections.end() && dataset.Shared ? dataset.Shared->RemoteNodeLocked(*meeting, target) : nullptr;
    if (it == dataset.Connections.end() && remote == nullptr) {
        return fail(Error(fmt::format("{} error: client_id [{}] is not present", action, target)));
    }
    // Connections holds the clients of different meetings, so a local target must be compared with
    // the sender's meeting. A remote one was already looked up within this meeting. The check
    // above also guarantees that the iterator is valid when remote is null.
    if (remote == nullptr) {
        auto targetInfo = sessionInformation::Get(*it->second.Session);
        if (targetInfo.ConnectID != sender.ConnectID) {
            return fail(Error(fmt::format("{} error : cannot communicate to different channels. from: [{}] to: [{}]",
                                          action, sender.ConnectID, targetInfo.ConnectID)));
        }
    }
    // The list is made for the target's user, while the user ID passed to relayText is the
    // sender's. When ub offers to ua, the list is ua's and "user_id" is "ub".
    std::string iceServers = action == "offer" ? iceserverConfig::DataJSONFor(userIDOf(*meeting, target)) : "";
    auto [text, err] = relayText(action, sender.ClientID, userIDOf(*meeting, sender.ClientID), message, iceServers);
    if (err) return fail(common::ErrorWithLog(err.Text()));
    if (remote != nullptr) {
        dataset.Shared->SendLocked(*remote, target, sender.ConnectID, text);
    } else {
        outbox.Add(it->second.Session, types::MakeMessage(std::move(text)));
    }

    HandlerResult r;
    r.Reply.Members = {{"type", "sent_" + action}};
    return r;
}

// Lists the peers the sender may send offers to, with the user IDs of the meeting and an ICE list
// made for the sender. The lists are copied into the reply while the shared lock is held.
HandlerResult getOfferableClients(Dataset& dataset, const Session& session, const Map& message) {
    const std::string type = "get_offerable_clients";
    auto sender = sessionInformation::Get(session);

    std::shared_lock lock(dataset.Mutex);
    const Meeting* meeting = dataset.FindMeeting(sender.ConnectID);
    if (meeting == nullptr) {
        return dataInvalid(type, common::ErrorWithLogf("get_offerable_clients error: [{}]", mask::MaskedJSON(message)));
    }
    // Starts as an empty array, so a participant without a status or without peers gets [] and not
    // null.
    Map offerTo = Map::array();
    if (const WebRTCStatus* own = FindWebRTCStatus(*meeting, sender.ClientID)) {
        for (const auto& [peer, state] : own->OfferTo) {
            // A started peer is listed as well as a ready one. OfferTo is an ordered map, so the
            // peers come out sorted by client ID.
            if (state == stateReady || state == stateStarted) offerTo.push_back(peer);
        }
    }
    auto [taskID, err] = mapper::GetStringFromMap("taskID", message);
    if (err) {
        return dataInvalid(type, common::ErrorWithLogf("get_offerable_clients error: [{}], error: [{}]",
                                                       mask::MaskedJSON(message), err.Text()));
    }
    HandlerResult r;
    r.Reply.Members = {{"offerTo", std::move(offerTo)},
                       {"taskID", taskID},
                       {"type", type},
                       {"userIDMap", Map(meeting->UserIDMap)}};
    // Raw takes text that is already JSON, which keeps the member order of the ICE records in the
    // reply.
    r.Reply.Raw["iceServers"] = iceserverConfig::DataJSONFor(userIDOf(*meeting, sender.ClientID));
    return r;
}

// Marks the pair as started if the sender is the side that holds it. The reply is the same whether
// or not a state changed, so the client cannot tell the two apart.
HandlerResult webRTCStarted(Dataset& dataset, const Session& session, const Map& message) {
    const std::string type = "webrtc_started";
    auto sender = sessionInformation::Get(session);

    std::unique_lock lock(dataset.Mutex);
    Meeting* meeting = dataset.FindMeeting(sender.ConnectID);
    if (meeting == nullptr) {
        return dataInvalid(type, common::ErrorWithLogf(
                                     "webrtc_started error: target meeting information is not found: connectID: [{}]",
                                     sender.ConnectID));
    }
    auto [peer, err] = mapper::GetStringFromMap("client_id", message);
    if (err) {
        return dataInvalid(type, common::ErrorWithLogf("webrtc_started error: target clientID is not present: "
                                                       "message: [{}]",
                                                       mask::MaskedJSON(message)));
    }
    if (WebRTCStatus* own = FindWebRTCStatus(*meeting, sender.ClientID)) {
        // Uses find so that a report about an unknown peer, or from the side without the entry,
        // adds nothing. A repeated report is skipped too, which keeps it from being published to
        // the other nodes again.
        if (auto it = own->OfferTo.find(peer); it != own->OfferTo.end() && it->second != stateStarted) {
            it->second = stateStarted;
            if (dataset.Shared) dataset.Shared->PublishStateLocked(sender.ConnectID, sender.ClientID, peer, stateStarted);
        }
    }
    HandlerResult r;
    r.Reply.Members = {{"client_id", peer}, {"type", type}};
    return r;
}

// Takes a started pair back to ready and tells the peer. It works from the sender's own OfferTo
// entry, so the side that does not hold the pair cannot stop it with this action.
HandlerResult stopWebRTC(Dataset& dataset, const Session& session, const Map& message) {
    const std::string type = "stop_webrtc";
    auto sender = sessionInformation::Get(session);
    HandlerResult r;
    r.Reply.Members = {{"type", type}};

    Outbox outbox;
    std::unique_lock lock(dataset.Mutex);
    Meeting* meeting = dataset.FindMeeting(sender.ConnectID);
    if (meeting == nullptr) {
        return dataInvalid(type, common::ErrorWithLogf(
                                     "stop_webrtc error: target meeting information is not found: connectID: [{}]",
                                     sender.ConnectID));
    }
    auto [peer, err] = mapper::GetStringFromMap("client_id", message);
    if (err) {
        return dataInvalid(type, common::ErrorWithLogf("stop_webrtc error: target clientID is not present: "
                                                       "message: [{}]",
                                                       mask::MaskedJSON(message)));
    }
    WebRTCStatus* own = FindWebRTCStatus(*meeting, sender.ClientID);
    // The empty iterator merely fills the other branch; it must not be compared or read, which is
    // why the conditions below test own first.
    auto state = own != nullptr ? own->OfferTo.find(peer) : std::map<std::string, std::string>::iterator();
    bool started = own != nullptr && state != own->OfferTo.end() && state->second == stateStarted;
    // Stopping a pair that is not started is logged as information and answered "ok", with no
    // message to the peer.
    if (!started) {
        std::string current = own != nullptr && state != own->OfferTo.end() ? state->second : "";
        logger::Printf("info", "stop_webrtc error: target has not started WebRTC: message: status: [{}]", current);
        return r;
    }
    // The error is ignored on purpose of the default: a message without "reconnect" is passed on
    // as false.
    bool reconnect = mapper::GetBooleanFromMap("reconnect", message).value;
    Map stop = {{"client_id", sender.ClientID}, {"reconnect", reconnect}, {"type", type}};
    // A peer found neither here nor on another node is told nothing, but the pair still returns to
    // ready below.
    if (auto it = dataset.Connections.find(peer); it != dataset.Connections.end()) {
        outbox.Add(it->second.Session, types::MakeMessage(mapper::Marshal(stop)));
    } else if (const std::string* node = dataset.Shared ? dataset.Shared->RemoteNodeLocked(*meeting, peer) : nullptr) {
        dataset.Shared->SendLocked(*node, peer, std::string(), mapper::Marshal(stop));
    }
    state->second = stateReady;
    if (dataset.Shared) dataset.Shared->PublishStateLocked(sender.ConnectID, sender.ClientID, peer, stateReady);
    return r;
}

// Unwraps param.data, the envelope shared by the video quality and await actions. The result is a
// copy, so callers can add members or move it away while the message stays as received.
Result<Map> getDataObject(const Map& message) {
    auto [param, paramErr] = mapper::GetMapFromMap("param", message);
    if (paramErr) return {{}, common::ErrorWithLog(paramErr.Text())};
    auto [data, dataErr] = mapper::GetMapFromMap("data", *param);
    if (dataErr) return {{}, common::ErrorWithLog(dataErr.Text())};
    return {*data, {}};
}

HandlerResult requestVideoQuality(Dataset& dataset, const Session& session, const Map& message,
                                  const boost::asio::any_io_executor& executor) {
    const std::string type = "request_video_quality";
    auto [data, err] = getDataObject(message);
    if (err) return dataInvalid(type, err);
    auto sender = sessionInformation::Get(session);

    std::unique_lock lock(dataset.Mutex);
    // Held exclusively up to the return, so the two quality fields and what is published to other
    // nodes belong to the same request.
    Meeting* meeting = dataset.GetMeeting(sender.ConnectID);
    if (meeting == nullptr) {
        return dataInvalid(type, Error(fmt::format("request_video_quality error: meeting information is not found: "
                                                   "connectID: [{}]",
                                                   sender.ConnectID)));
    }
    // A missing value is answered DATA_INVALID with "result" "ok".
    for (auto [key, field] : {std::pair{"resolution", &VideoQuality::Resolution},
                              std::pair{"frameRate", &VideoQuality::FrameRate}}) {
        // The values are stored one after the other, resolution first. With 720p and 30 stored, a
        // request holding just "resolution":"1080p" leaves 1080p and 30.
        auto [value, getErr] = mapper::GetStringFromMap(key, data);
        if (getErr) {
            logger::Printf("info", "[{}]: {}", type, getErr.Text());
            // If frameRate is the missing one, the resolution has already changed and the other
            // nodes need to hear of it. If the resolution is missing, nothing has changed yet.
            if (dataset.Shared && field != &VideoQuality::Resolution) {
                dataset.Shared->PublishQualityLocked(sender.ConnectID, meeting->VideoQuality);
            }
            return dataInvalid(type);
        }
        meeting->VideoQuality.*field = value;
    }
    if (dataset.Shared) dataset.Shared->PublishQualityLocked(sender.ConnectID, meeting->VideoQuality);
    // The whole data object is forwarded, including members this handler does not know. It is
    // moved, so data must not be read after this.
    Map notice = {{"client_id", sender.ClientID}, {"connect_id", sender.ConnectID}, {"data", std::move(data)}};
    SpawnToMeeting(executor, dataset, std::move(notice), sender.ConnectID);
    return push();
}

// Relays a request to one client of the user named in "_user_id". If nobody in the meeting has
// that user ID, the sender still gets the "push" reply.
HandlerResult awaitRequest(Dataset& dataset, const Session& session, const Map& message,
                           const boost::asio::any_io_executor& executor) {
    const std::string type = "await_request";
    auto [data, err] = getDataObject(message);
    if (err) return dataInvalid(type, err);
    // Both must be strings. "_awaitID" is merely checked and travels on in data; the check on
    // "_user_id" is what lets get<std::string>() below succeed.
    for (const char* key : {"_awaitID", "_user_id"}) {
        if (auto getErr = mapper::GetStringFromMap(key, data).err) {
            return dataInvalid(type, common::ErrorWithLog(getErr.Text()));
        }
    }
    std::string targetUser = data["_user_id"].get<std::string>();
    auto sender = sessionInformation::Get(session);

    std::shared_lock lock(dataset.Mutex);
    const Meeting* meeting = dataset.GetMeeting(sender.ConnectID);
    if (meeting == nullptr) {
        return dataInvalid(type, Error(fmt::format("await_request error: meeting information is not found: "
                                                   "connectID: [{}]",
                                                   sender.ConnectID)));
    }
    // Written over whatever the client sent under these names, so the receiver sees the sender's
    // real IDs.
    data["_reqClientId"] = sender.ClientID;
    data["_reqUserId"] = userIDOf(*meeting, sender.ClientID);
    // Stops at the first match even if the user has several clients in the meeting. The break is
    // required as well, since data has been moved into the notice.
    for (const auto& [clientID, userID] : meeting->UserIDMap) {
        if (userID != targetUser) continue;
        Map notice = {{"client_id", clientID}, {"connect_id", sender.ConnectID}, {"data", std::move(data)}};
        SpawnToClient(executor, dataset, std::move(notice), clientID, sender.ConnectID);
        break;
    }
    return push();
}

// Sends the answer to a client ID, where awaitRequest addresses a user ID. The meeting is not
// looked up here, so a sender without one is also answered "ok", though nobody is reached.
HandlerResult awaitResponse(Dataset& dataset, const Session& session, const Map& message) {
    const std::string type = "await_response";
    auto [data, err] = getDataObject(message);
    if (err) return dataInvalid(type, err);
    auto [target, targetErr] = mapper::GetStringFromMap("_target_client_id", data);
    if (targetErr) return dataInvalid(type, common::ErrorWithLog(targetErr.Text()));
    auto [cmd, cmdErr] = mapper::GetStringFromMap("cmd", data);
    if (cmdErr) return dataInvalid(type, common::ErrorWithLog(cmdErr.Text()));
    // Marks the message as an answer: "ask" arrives as "ask_response".
    data["cmd"] = cmd + "_response";
    auto sender = sessionInformation::Get(session);

    Map notice = {{"client_id", target}, {"connect_id", sender.ConnectID}, {"data", std::move(data)}};
    Outbox outbox;
    std::shared_lock lock(dataset.Mutex);
    ToClient(dataset, outbox, notice, target, sender.ConnectID);
    // Other nodes are asked to deliver when the target has no connection on this one.
    if (dataset.Shared && !dataset.Connections.contains(target)) {
        dataset.Shared->PublishPushLocked(sender.ConnectID, "client", target, notice);
    }
    return push();
}

}  // namespace brindle::webmeeting
