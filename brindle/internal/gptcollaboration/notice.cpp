#include "brindle/internal/gptcollaboration/notice.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "brindle/internal/gptcollaboration/shared.hpp"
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
    std::optional<std::string> found;
    Error err;
    {
        std::shared_lock lock(dataset.Mutex);
        auto [userID, notFound] = getUserIDFromSessionID(dataset, sessionID);
        auto entry = dataset.Connections.find(userID);
        if (notFound) {
            err = Error(fmt::format("no target user for notification error:[{}] session:[{}]", notFound.Text(),
                                    types::kMasked));
        } else if (entry == dataset.Connections.end()) {
            err = Error(
                fmt::format("no data for the target user in the connection data. target_userID: [{}]", userID));
        } else {
            found = userID;
            pages = entry->second;
        }
    }
    // In a cluster the user may have pages on other nodes, found there.
    if (dataset.Shared) return dataset.Shared->Send(sessionID, found, pages, text, err);
    if (err) return err;
    for (const auto& session : pages) session->Write(text);
    return {};
}

}  // namespace brindle::gptcollaboration::notice
