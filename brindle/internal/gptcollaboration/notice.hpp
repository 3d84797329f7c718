#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/pkg/types/error.hpp"

// Notices to the open pages of a user.
namespace brindle::gptcollaboration::notice {

// Sends the message to every page of the user whose page stated the suite
// session id, in the order the pages connected. On error nothing is sent.
// In a cluster the other nodes tell their pages of that user too, and a user
// found on no page here is looked for there: the error then only says that
// neither a page here nor Redis could be reached.
Error ToUser(Dataset& dataset, const std::string& sessionID, const nlohmann::json& message);

// The user whose registered page first carries the session id (the first such
// user in user id order); the caller holds the lock.
Result<std::string> getUserIDFromSessionID(const Dataset& dataset, const std::string& sessionID);

}  // namespace brindle::gptcollaboration::notice
