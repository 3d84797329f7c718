#pragma once

#include <chrono>
#include <string>

#include "error.hpp"
#include "httpTransport.hpp"
#include "serviceAccount.hpp"

namespace kelpcast {

// The OAuth access token of a service account, fetched with a signed JWT
// assertion at the key's token URI and reused while it is valid.
class AccessTokenSource {
public:
    AccessTokenSource(const ServiceAccountKey& key, HttpTransport& transport) : key_(key), transport_(transport) {}

    Result<std::string> Get();

private:
    Error fetch();

    const ServiceAccountKey& key_;
    HttpTransport& transport_;
    std::string token_;
    std::chrono::steady_clock::time_point renewAt_{};
};

}  // namespace kelpcast
