#include "push.hpp"

#include <algorithm>
#include <cstdlib>

#include <curl/curl.h>

#include "logFile.hpp"

namespace kelpcast {
namespace {

constexpr const char* kDefaultEndpoint = "https://fcm.googleapis.com";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string valueOf(const TextMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

}  // namespace

FCMGlobalInit::FCMGlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
FCMGlobalInit::~FCMGlobalInit() { curl_global_cleanup(); }

Result<std::shared_ptr<FCMClient>> getFCMClient() {
    std::string keyPath = environment("GOOGLE_APPLICATION_CREDENTIALS");
    if (keyPath.empty()) {
        return {nullptr, Error("no credential: GOOGLE_APPLICATION_CREDENTIALS names no service-account key file")};
    }
    auto key = loadServiceAccountKey(keyPath);
    if (key.err) return {nullptr, key.err};
    std::string endpoint = environment("KELPCAST_FCM_ENDPOINT");
    if (endpoint.empty()) endpoint = kDefaultEndpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return {std::make_shared<FCMClient>(std::move(key.value), endpoint), {}};
}

Result<std::vector<SendResult>> pushFCM(FCMClient& client, const TextMap& data, const std::vector<std::string>& tokens,
                                        size_t offset, size_t size, const TextMap& notification,
                                        const std::string& failedTokensPath) {
    size_t end = std::min(tokens.size(), offset + size);
    Message shared;
    shared.Data = data;
    shared.Title = valueOf(notification, "title");
    shared.Body = valueOf(notification, "body");
    shared.Android = getConfigAndroid(data);
    shared.APNS = getConfigiOS(data);  // one expiration for the whole batch

    std::vector<Message> messages;
    messages.reserve(end - offset);
    for (size_t i = offset; i < end; ++i) {
        messages.push_back(shared);
        messages.back().Token = tokens[i];
    }
    auto sent = client.SendEach(messages);
    if (sent.err) return sent;

    std::vector<std::string> unregistered;
    for (size_t i = 0; i < sent.value.size(); ++i) {
        const SendResult& r = sent.value[i];
        if (!r.Success && r.ErrorCode == "UNREGISTERED") unregistered.push_back(tokens[offset + i]);
    }
    if (!unregistered.empty()) {
        if (auto err = outFailedTokens(failedTokensPath, unregistered)) return {std::move(sent.value), err};
    }
    return sent;
}

}  // namespace kelpcast
