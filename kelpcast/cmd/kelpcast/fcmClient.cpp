#include "fcmClient.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelpcast {
namespace {

using nlohmann::json;

constexpr std::string_view kFcmErrorType = "type.googleapis.com/google.firebase.fcm.v1.FcmError";

std::string textAt(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "errorCode" of the FCM error detail, when the answer carries one.
std::string fcmErrorCode(const json& error) {
    auto details = error.find("details");
    if (details == error.end() || !details->is_array()) return {};
    for (const auto& detail : *details) {
        if (detail.is_object() && textAt(detail, "@type") == kFcmErrorType) return textAt(detail, "errorCode");
    }
    return {};
}

Error validate(const std::vector<Message>& messages) {
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].Token.empty()) return Error(fmt::format("message {} of the batch is invalid: its token is empty", i));
    }
    return {};
}

}  // namespace

FCMClient::FCMClient(ServiceAccountKey key, const std::string& endpoint)
    : key_(std::move(key)),
      accessToken_(key_, transport_),
      sendUrl_(fmt::format("{}/v1/projects/{}/messages:send", endpoint, key_.projectId)) {}

Result<std::vector<SendResult>> FCMClient::SendEach(const std::vector<Message>& messages) {
    if (auto err = validate(messages)) return {{}, err};
    auto token = accessToken_.Get();
    if (token.err) return {{}, token.err};

    std::vector<HttpPost> posts;
    posts.reserve(messages.size());
    for (const auto& m : messages) {
        nlohmann::ordered_json body{{"message", messageJson(m)}};
        posts.push_back({sendUrl_,
                         {"Content-Type: application/json", "Authorization: Bearer " + token.value},
                         body.dump(-1, ' ', false, json::error_handler_t::replace)});
    }
    std::vector<SendResult> results;
    results.reserve(messages.size());
    for (const auto& answer : transport_.PostAll(posts)) results.push_back(sendResultOf(answer));
    return {std::move(results), {}};
}

SendResult sendResultOf(const HttpAnswer& answer) {
    SendResult r;
    if (!answer.transportError.empty()) {
        r.ErrorText = answer.transportError;
        return r;
    }
    json body = json::parse(answer.body, nullptr, false);
    if (answer.status >= 200 && answer.status < 300) {
        r.Success = true;
        if (body.is_object()) r.MessageID = textAt(body, "name");
        return r;
    }
    r.ErrorText = fmt::format("FCM answered status {}", answer.status);
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const json& error = body["error"];
        r.ErrorCode = fcmErrorCode(error);
        if (auto message = textAt(error, "message"); !message.empty()) r.ErrorText += ": " + message;
    }
    return r;
}

}  // namespace kelpcast
