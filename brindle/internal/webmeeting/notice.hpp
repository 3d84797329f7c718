#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/pkg/types/error.hpp"

// The senders of the module. ToClient, ToMeeting and ToUsersDuringWebRTC expect
// the caller to hold the registry lock (reader or writer) and never take it; they
// only queue on sessions, which never blocks.
namespace brindle::webmeeting {

// Sends {"type":"receive_push","data":<notice's "data">} to the client when it is
// registered under the connect id.
void ToClient(Dataset& dataset, const nlohmann::json& notice, const std::string& clientID,
              const std::string& connectID);

// ToClient for every client of the meeting's Chair, then Normal.
void ToMeeting(Dataset& dataset, const nlohmann::json& notice, const std::string& connectID);

// ToClient for the client ids of one role list; the push text is made once.
void ToClients(Dataset& dataset, const nlohmann::json& notice, const std::vector<std::string>& clientIDs,
               const std::string& connectID);

// Sends the notice itself to every peer with which the participant has WebRTC
// running.
Error ToUsersDuringWebRTC(Dataset& dataset, const nlohmann::json& notice, const std::string& clientID,
                          const std::string& connectID);

// Starts a task beside the caller that runs ToMeeting under the reader lock.
void SpawnToMeeting(const boost::asio::any_io_executor& executor, Dataset& dataset, nlohmann::json notice,
                    std::string connectID);

// Starts a task beside the caller that runs ToClient under the reader lock.
void SpawnToClient(const boost::asio::any_io_executor& executor, Dataset& dataset, nlohmann::json notice,
                   std::string clientID, std::string connectID);

}  // namespace brindle::webmeeting
