#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/pkg/types/error.hpp"

// The senders of the module. ToClient, ToClients, ToMeeting and ToUsersDuringWebRTC
// expect the caller to hold the registry lock (reader or writer) and never take
// it; they only gather their messages in the caller's Outbox, which queues them
// once the lock is released.
namespace brindle::webmeeting {

// Messages gathered under the registry lock and queued on their connections when
// the outbox goes out of scope. Declare it before the lock, so that the lock is
// released first: nothing is ever written to a connection under the lock.
class Outbox {
public:
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox() { Send(); }

    void Add(SessionPtr to, types::Message message) { items_.emplace_back(std::move(to), std::move(message)); }
    // Queues what was gathered, in order; never called with the lock held.
    void Send() {
        for (auto& [to, message] : items_) to->Write(std::move(message));
        items_.clear();
    }

private:
    std::vector<std::pair<SessionPtr, types::Message>> items_;
};

// Sends {"type":"receive_push","data":<notice's "data">} to the client when it is
// registered under the connect id.
void ToClient(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& clientID,
              const std::string& connectID);

// ToClient for every client of the meeting's Chair, then Normal.
void ToMeeting(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& connectID);

// ToClient for the client ids of one role list; the push text is made once.
void ToClients(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::vector<std::string>& clientIDs,
               const std::string& connectID);

// A push by operation: "client" (ToClient), "chair" or "normal" (ToClients of
// that list), "meeting" (ToMeeting); anything else sends nothing.
void ToOperation(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& operation,
                 const std::string& clientID, const std::string& connectID);

// Sends the notice itself to every peer with which the participant has WebRTC
// running.
Error ToUsersDuringWebRTC(Dataset& dataset, Outbox& outbox, const nlohmann::json& notice, const std::string& clientID,
                          const std::string& connectID);

// Starts a task beside the caller that runs ToMeeting under the reader lock and
// queues after it; in cluster mode the other nodes deliver it to their members.
void SpawnToMeeting(const boost::asio::any_io_executor& executor, Dataset& dataset, nlohmann::json notice,
                    std::string connectID);

// Starts a task beside the caller that runs ToClient under the reader lock and
// queues after it; in cluster mode the client may be on another node.
void SpawnToClient(const boost::asio::any_io_executor& executor, Dataset& dataset, nlohmann::json notice,
                   std::string clientID, std::string connectID);

}  // namespace brindle::webmeeting
