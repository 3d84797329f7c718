/*
 * Finds the recipients of a notice in the registry and queues one shared text for each of them in
 * an Outbox. The push functions wrap the notice's data as "receive_push" and pass through deliver,
 * which checks the meeting; ToUsersDuringWebRTC sends its notice unwrapped. The To functions lock
 * nothing, so the caller must hold the dataset's lock. The Spawn functions take it themselves in a
 * task and, in cluster mode, also publish the push to the other nodes.
 */
#include "brindle/internal/webmeeting/notice.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>


#include "brindle/internal/common/common.hpp"
#include "brindle/internal/webmeeting/shared.hpp"
#include "brindle/internal/webmeeting/task.hpp"
#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::webmeeting {
namespace {

// One push notice, serialised at most once for all of its recipients.
class PushNotice {
public:
    // Keeps a reference, so the notice has to outlive this object; here both live within one call.
    explicit PushNotice(const nlohmann::json& notice) : notice_(notice) {}

    // The text to queue, or null after logging why there is none.
    types::Message Text() {
        // A notice that is not an object gets the end iterator, so it fails the same test as one
        // without data.
        auto data = notice_.is_object() ? notice_.find("data") : notice_.end();
        if (data == notice_.end() || !data->is_object()) {
            logger::Output("error", "data is invalid.");
            return nullptr;
        }
        // Only success is remembered: a notice that cannot be serialised is tried and logged again
        // for each recipient.
        if (!text_) {
            auto [json, err] = wire::Marshal(*data);
            if (err) {
                logger::Output("error", err.Text());
                return nullptr;
            }
            // Joined by hand so that "type" stands before "data"; browsers receive exactly this
            // order.
            text_ = types::MakeMessage("{\"type\":\"receive_push\",\"data\":" + json + "}");
        }
        return text_;
    }

private:
    const nlohmann::json& notice_;
    types::Message text_;
};

void deliver(Dataset& dataset, Outbox& outbox, PushNotice& push, const std::string& clientID,
             const std::string& connectID) {
    auto it = dataset.Connections.find(clientID);
    // An id alone is not enough: a client registered in another meeting is passed over, as is one
    // with no connection on this node.
    if (it == dataset.Connections.end() || it->second.ConnectID != connectID) return;
    // The text is asked for only once a recipient is found, so a bad notice without recipients
    // logs nothing.
    if (auto text = push.Text()) outbox.Add(it->second.Session, std::move(text));
}

}  // namespace

void ToClient(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& clientID,
              const std::string& connectID) {
    PushNotice push(notice);
    deliver(dataset, outbox, push, clientID, connectID);
}

void ToClients(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::vector<std::string>& clientIDs,
               const std::string& connectID) {
    PushNotice push(notice);
    for (const auto& id : clientIDs) deliver(dataset, outbox, push, id, connectID);
}

void ToMeeting(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& connectID) {
    const Meeting* meeting = dataset.FindMeeting(connectID);
    if (meeting == nullptr) return;
    PushNotice push(notice);
    for (const auto& id : meeting->Chair) deliver(dataset, outbox, push, id, connectID);
    for (const auto& id : meeting->Normal) deliver(dataset, outbox, push, id, connectID);
}

// An unknown operation, like an unknown meeting, queues nothing and reports nothing.
void ToOperation(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& operation,
                 const std::string& clientID, const std::string& connectID) {
    if (operation == "client") {
        ToClient(dataset, outbox, notice, clientID, connectID);
        return;
    }
    const Meeting* meeting = dataset.FindMeeting(connectID);
    if (meeting == nullptr) return;
    if (operation == "chair") {
        ToClients(dataset, outbox, notice, meeting->Chair, connectID);
    } else if (operation == "normal") {
        ToClients(dataset, outbox, notice, meeting->Normal, connectID);
    } else if (operation == "meeting") {
        ToMeeting(dataset, outbox, notice, connectID);
    }
}

Error ToUsersDuringWebRTC(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& clientID,
                          const std::string& connectID) {
    const Meeting* meeting = dataset.FindMeeting(connectID);
    if (meeting == nullptr) {
        return common::ErrorWithLogf("meeting information is not found: connectID: [{}]", connectID);
    }
    std::vector<std::string> targets;
    // A pair's state may be held by either side, so both directions are searched: first the
    // client's own entry, then the entries of the others.
    const WebRTCStatus* own = FindWebRTCStatus(*meeting, clientID);
    if (own != nullptr) {
        for (const auto& [peer, state] : own->OfferTo) {
            if (state == stateStarted) targets.push_back(peer);
        }
    }
    for (const auto& status : meeting->WebRTCStatus) {
        // Where the client's own entry knows the peer, that state decides. With "ready" here and
        // "started" on the peer's side, the peer is not told.
        if (own != nullptr && own->OfferTo.count(status.ID) != 0) continue;
        auto it = status.OfferTo.find(clientID);
        if (it != status.OfferTo.end() && it->second == stateStarted) targets.push_back(status.ID);
    }
    if (targets.empty()) return {};
    auto [json, err] = wire::Marshal(notice);
    if (err) return common::ErrorWithLog(err.Text());
    auto text = types::MakeMessage(std::move(json));
    // Sorting brings equal ids together for unique and makes the order of delivery follow the
    // client id, not the joining order.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (const auto& id : targets) {
        auto it = dataset.Connections.find(id);
        // In cluster mode a target may be connected to another node; it has no connection here and
        // is skipped.
        if (it != dataset.Connections.end()) outbox.Add(it->second.Session, text);
    }
    return {};
}

void SpawnToMeeting(const boost::asio::any_io_executor& executor, Dataset& dataset, nlohmann::json notice,
                    std::string connectID) {
    Spawn(executor,
          [&dataset, notice = std::move(notice), connectID = std::move(connectID)]() -> boost::asio::awaitable<void> {
              // Declared before the lock and so destroyed after it, once the dataset is free
              // again. Nothing is awaited while the lock is held, so the thread that took it also
              // releases it.
              Outbox outbox;
              std::shared_lock lock(dataset.Mutex);
              ToMeeting(dataset, outbox, notice, connectID);
              // Members may sit on several nodes, so a meeting push is published even when it had
              // recipients here.
              if (dataset.Shared) dataset.Shared->PublishPushLocked(connectID, "meeting", {}, notice);
              co_return;
          });
}

void SpawnToClient(const boost::asio::any_io_executor& executor, Dataset& dataset, nlohmann::json notice,
                   std::string clientID, std::string connectID) {
    Spawn(executor,
          [&dataset, notice = std::move(notice), clientID = std::move(clientID),
           connectID = std::move(connectID)]() -> boost::asio::awaitable<void> {
              Outbox outbox;
              std::shared_lock lock(dataset.Mutex);
              ToClient(dataset, outbox, notice, clientID, connectID);
              // A client is connected to one node only, so the push is published just when that is
              // not this one.
              if (dataset.Shared && !dataset.Connections.contains(clientID)) {
                  dataset.Shared->PublishPushLocked(connectID, "client", clientID, notice);
              }
              co_return;
          });
}

}  // namespace brindle::webmeeting
