#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace kelpcast {

class FCMClient;

// Sets up and tears down the process-wide state of the HTTP library.
struct FCMGlobalInit {
    FCMGlobalInit();
    ~FCMGlobalInit();
    FCMGlobalInit(const FCMGlobalInit&) = delete;
    FCMGlobalInit& operator=(const FCMGlobalInit&) = delete;
};

// The outcome of one send: a success with the message name FCM gave it, or
// a failure with FCM's error code (empty when there is none, as for a
// transport failure).
struct SendResult {
    bool Success = false;
    std::string MessageID;
    std::string ErrorCode;
    std::string ErrorText;
};

// The messaging client, made from the service-account key that
// GOOGLE_APPLICATION_CREDENTIALS names.
Result<std::shared_ptr<FCMClient>> getFCMClient();

// Sends the batch tokens[offset, offset + size) and appends the tokens that
// FCM reports as unregistered to the failed-token file.
Result<std::vector<SendResult>> pushFCM(FCMClient& client, const std::map<std::string, std::string>& data,
                                        const std::vector<std::string>& tokens, size_t offset, size_t size,
                                        const std::map<std::string, std::string>& notification,
                                        const std::string& failedTokensPath);

}  // namespace kelpcast
