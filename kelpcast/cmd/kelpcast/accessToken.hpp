#pragma once

#include <chrono>
#include <string>

#include "error.hpp"
#include "httpTransport.hpp"
#include "retry.hpp"
#include "serviceAccount.hpp"

namespace kelpcast {

// The OAuth access token of a service account, fetched with a signed JWT
// assertion at the key's token URI and reused while it is valid. A fetch that
// fails for a passing reason is tried again within the run's retry budget.
class AccessTokenSource {
public:
    AccessTokenSource(const ServiceAccountKey& key, HttpTransport& transport, RetryBudget& budget)
        : key_(key), transport_(transport), budget_(budget) {}

    Result<std::string> Get();

private:
    Error fetch();
    HttpAnswer exchange(const std::string& assertion);

    const ServiceAccountKey& key_;
    HttpTransport& transport_;
    RetryBudget& budget_;
    std::string token_;
    std::chrono::steady_clock::time_point renewAt_{};
};

}  // namespace kelpcast
