/*
 * Gathers a connection's ids, role and event metadata from its key store into one record.
 */
#include "brindle/internal/webmeeting/sessionInformation.hpp"

#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting::sessionInformation {

SessionInformation Get(const Session& session) {
    SessionInformation info;
    info.ConnectID = mapper::GetStringFromSession(keyConnectID, session).value;
    info.ClientID = mapper::GetStringFromSession(keyClientID, session).value;
    info.Role = mapper::GetStringFromSession(keyRole, session).value;
    auto stored = session.Keys().Get(keyEventMetaData);
    // A stored value of a type other than EventMetaData matches neither branch and leaves the
    // pointer null, so callers must check it before use.
    if (!stored) {
        info.EventMetaData = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    } else if (const auto* m = std::any_cast<webmeeting::EventMetaData>(&*stored)) {
        info.EventMetaData = *m;
    }
    return info;
}

}  // namespace brindle::webmeeting::sessionInformation
