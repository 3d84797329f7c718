#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/pkg/types/error.hpp"

// The STUN and TURN servers handed to browsers with every offer and every list of
// peers to offer to. Loaded once before the server listens and only read after,
// without a lock.
namespace brindle::webmeeting::iceserverConfig {

struct IceServerConfigJSON {
    std::vector<std::string> Urls;  // "urls"
    std::string Credential;         // "credential"
    std::string UserName;           // "username"
};

// Loads iceservers.conf beside the configuration file over the default list. A
// missing, unreadable or undecodable file leaves the default list and is returned
// as the error (a missing file is normal; the caller at start ignores the error).
// Unreadable includes anything but a regular file of at most 1 MiB
// (files::ReadRegularFile); the error log says which.
Error Load();

// The list in use.
const std::vector<IceServerConfigJSON>& Data();

// The list as browsers receive it: a JSON array of records whose members keep
// the order "urls", "credential", "username". Written once by Load.
const std::string& DataJSON();

// The list as one client receives it, made when it is sent. Without a shared
// secret (iceServerSharedSecret) this is DataJSON(). With one, every entry that
// has a "turn:" or "turns:" URL carries a time-limited login for the client's
// user id, as TURN servers with a shared secret check it: the user name
// "<expiry unix time>:<user id>", expiring iceServerCredentialTTL seconds
// (default 86400) from now, and the credential, the Base64 HMAC-SHA1 of that
// user name under the secret. Other entries are as loaded.
std::string DataJSONFor(std::string_view userID);

// The check of iceServerCredentialTTL that Load makes (Load logs an invalid
// value and keeps the default).
Error CheckTurnSettings();

// The clock that dates the TURN logins; an empty one restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

}  // namespace brindle::webmeeting::iceserverConfig
