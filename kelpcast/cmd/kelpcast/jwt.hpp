#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"
#include "serviceAccount.hpp"

namespace kelpcast {

// The OAuth scope that FCM sends need.
inline constexpr std::string_view kMessagingScope = "https://www.googleapis.com/auth/firebase.messaging";

// How long an assertion is valid; Google accepts at most one hour.
inline constexpr std::chrono::seconds kAssertionLifetime{3600};

std::string base64UrlEncode(std::string_view bytes);

// The JWT bearer assertion (RS256) that a service account exchanges for an
// access token at its token URI.
Result<std::string> signAssertion(const ServiceAccountKey& key, std::chrono::system_clock::time_point now);

}  // namespace kelpcast
