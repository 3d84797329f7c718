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
// (FCM itself when unset).
Result<std::shared_ptr<FCMClient>> getFCMClient();

// Sends the batch tokens[offset, offset + size) and appends the tokens that
// FCM reports as unregistered to the failed-token file, in batch order.
Result<std::vector<SendResult>> pushFCM(FCMClient& client, const TextMap& data, const std::vector<std::string>& tokens,
                                        size_t offset, size_t size, const TextMap& notification,
                                        const std::string& failedTokensPath);

}  // namespace kelpcast
