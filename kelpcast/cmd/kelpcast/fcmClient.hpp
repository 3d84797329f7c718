#pragma once

#include <string>
#include <vector>

#include "accessToken.hpp"
#include "error.hpp"
#include "fcmMessage.hpp"
#include "httpTransport.hpp"
#include "serviceAccount.hpp"

namespace kelpcast {

// The outcome of one send: a success with the message name FCM gave it, or a
// failure with FCM's error code (empty when there is none, as for a transport
// failure) and a text for people.
struct SendResult {
    bool Success = false;
    std::string MessageID;
    std::string ErrorCode;
    std::string ErrorText;
};

// A client of the FCM HTTP v1 API for one project.
class FCMClient {
public:
    // `endpoint` is the base URL before "/v1/projects/...".
    FCMClient(ServiceAccountKey key, const std::string& endpoint);

    // Sends each message in its own request, all in parallel, and gives one
    // result per message in their order. A batch with an invalid message is
    // refused as a whole before anything is sent, and so is one for which no
    // access token can be had.
    Result<std::vector<SendResult>> SendEach(const std::vector<Message>& messages);

private:
    ServiceAccountKey key_;
    HttpTransport transport_;
    AccessTokenSource accessToken_;
    std::string sendUrl_;
};

// Reads the result of one send from FCM's answer.
SendResult sendResultOf(const HttpAnswer& answer);

}  // namespace kelpcast
