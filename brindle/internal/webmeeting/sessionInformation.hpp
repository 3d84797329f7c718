#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "brindle/pkg/types/session.hpp"

// The keys that this module keeps in a connection's key store, and a snapshot of
// them. They are written only by the connection's own handlers, all before the
// connection enters the registry.
namespace brindle::webmeeting {

inline constexpr const char* keyEventMetaData = "event_metadata";
inline constexpr const char* keyConnectID = "connect_id";
inline constexpr const char* keyClientID = "client_id";
inline constexpr const char* keyRole = "role";

// What the webhook returned under "event_metadata"; null stands for none.
using EventMetaData = std::shared_ptr<const nlohmann::json>;

struct SessionInformation {
    std::string ConnectID;
    std::string ClientID;
    std::string Role;
    webmeeting::EventMetaData EventMetaData;
};

namespace sessionInformation {

// Missing texts are empty; a missing "event_metadata" is a new empty object,
// while one stored as none stays none.
SessionInformation Get(const Session& session);

}  // namespace sessionInformation
}  // namespace brindle::webmeeting
