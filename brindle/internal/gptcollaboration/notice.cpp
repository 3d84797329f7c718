#include "brindle/internal/gptcollaboration/notice.hpp"

#include <mutex>

#include <fmt/format.h>

#include "brindle/internal/gptcollaboration/types.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration::notice {

Result<std::string> getUserIDFromSessionID(const Dataset& dataset, const std::string& sessionID) {
    auto users = dataset.UsersBySession.find(sessionID);
    if (users == dataset.UsersBySession.end() || users->second.empty()) {
        return {{}, Error("could not find the target user ID from session ID")};
    }
    return {users->second.begin()->first, {}};
}

Error ToUser(Dataset& dataset, const std::string& sessionID, const nlohmann::json& message) {
    // Serialised once, outside the lock, and shared by every recipient.
    auto text = brindle::types::MakeMessage(mapper::Marshal(message));
    // The recipients are copied under the lock and written to after it.
    std::vector<SessionPtr> pages;
    {
        std::shared_lock lock(dataset.Mutex);
        auto [userID, err] = getUserIDFromSessionID(dataset, sessionID);
        if (err) {
            return Error(fmt::format("no target user for notification error:[{}] session:[{}]", err.Text(),
                                     types::kMasked));
        }
        auto entry = dataset.Connections.find(userID);
        if (entry == dataset.Connections.end()) {
            return Error(
                fmt::format("no data for the target user in the connection data. target_userID: [{}]", userID));
        }
        pages = entry->second;
    }
    for (const auto& session : pages) session->Write(text);
    return {};
}

}  // namespace brindle::gptcollaboration::notice
