#include "brindle/internal/gptcollaboration/notice.hpp"

#include <mutex>

#include <fmt/format.h>

#include "brindle/internal/gptcollaboration/types.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration::notice {

Result<std::string> getUserIDFromSessionID(const Dataset& dataset, const std::string& sessionID) {
    // A linear scan: there is no index by session id.
    for (const auto& [userID, list] : dataset.Connections) {
        for (const auto& session : list) {
            auto stated = mapper::GetStringFromSession("session_id", *session);
            if (!stated.err && stated.value == sessionID) return {userID, {}};
        }
    }
    return {{}, Error("could not find the target user ID from session ID")};
}

Error ToUser(Dataset& dataset, const std::string& sessionID, const nlohmann::json& message) {
    // Serialised once, outside the lock, and shared by every recipient.
    auto text = brindle::types::MakeMessage(mapper::Marshal(message));
    // Queuing on a session never blocks, so sending under the lock is fine.
    std::unique_lock lock(dataset.Mutex);
    auto [userID, err] = getUserIDFromSessionID(dataset, sessionID);
    if (err) {
        return Error(fmt::format("no target user for notification error:[{}] session:[{}]", err.Text(),
                                 types::kMasked));
    }
    auto entry = dataset.Connections.find(userID);
    if (entry == dataset.Connections.end()) {
        return Error(fmt::format("no data for the target user in the connection data. target_userID: [{}]", userID));
    }
    for (const auto& session : entry->second) session->Write(text);
    return {};
}

}  // namespace brindle::gptcollaboration::notice
