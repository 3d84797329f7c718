#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "fcmClient.hpp"
#include "fcmMessage.hpp"

namespace kelpcast {

// Sets up and tears down the process-wide state of the HTTP library.
struct FCMGlobalInit {
    FCMGlobalInit();
    ~FCMGlobalInit();
    FCMGlobalInit(const FCMGlobalInit&) = delete;
    FCMGlobalInit& operator=(const FCMGlobalInit&) = delete;
};

// The messaging client, made from the service-account key that
// GOOGLE_APPLICATION_CREDENTIALS names, sending to KELPCAST_FCM_ENDPOINT
// (FCM itself when unset), with the settings KELPCAST_RETRY_SECONDS,
// KELPCAST_VALIDATE_ONLY, KELPCAST_BATCHES_IN_FLIGHT and KELPCAST_CA_FILE give.
Result<std::shared_ptr<FCMClient>> getFCMClient();

// The client settings that the environment gives, or why they are wrong.
Result<ClientSettings> clientSettingsFromEnvironment();

// Sends one language's tokens in batches of `size` and appends the tokens
// that FCM reports as unregistered to the failed-token file, in list order
// (not in a validate-only run, which delivers nothing). On failure, the error
// and the offset of the batch it belongs to.
struct PushResult {
    Error err;
    size_t offset = 0;
};
PushResult pushFCM(FCMClient& client, const TextMap& data, const std::vector<std::string>& tokens, size_t size,
                   const TextMap& notification, const std::string& failedTokensPath);

}  // namespace kelpcast
