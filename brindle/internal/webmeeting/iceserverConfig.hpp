#pragma once

#include <string>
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
Error Load();

// The list in use.
const std::vector<IceServerConfigJSON>& Data();

// The list as browsers receive it: a JSON array of records whose members keep
// the order "urls", "credential", "username". Written once by Load.
const std::string& DataJSON();

}  // namespace brindle::webmeeting::iceserverConfig
