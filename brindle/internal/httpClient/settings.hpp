#pragma once

#include "brindle/internal/httpClient/curlClient.hpp"

// The two clients' settings as read from the configuration store.
namespace brindle::httpClient {

// Back end: the TLS configuration and no proxy, no time limits; HTTP/1.1 with NTLM.
// The error is the one of GetTLSConfig.
Result<ClientSettings> backEndSettings();

// The configured Basic or NTLM credentials (NTLM wins when both are set).
Credentials backEndCredentials();

// Assistant: time limit, connections per host and proxy, each validated with its
// log line in the "error" logger.
Result<ClientSettings> gptSettings();

}  // namespace brindle::httpClient
