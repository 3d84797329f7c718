#include "push.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <curl/curl.h>
#include <fmt/format.h>

#include "logFile.hpp"

namespace kelpcast {
namespace {

constexpr const char* kDefaultEndpoint = "https://fcm.googleapis.com";
// The largest retry budget taken from the environment: a day.
constexpr double kLongestRetrySeconds = 86400;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string valueOf(const TextMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// A number of seconds, fractions allowed (tests use them).
Error readSeconds(const char* name, std::chrono::milliseconds& out) {
    std::string text = environment(name);
    if (text.empty()) return {};
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
        seconds > kLongestRetrySeconds) {
        return Error(fmt::format("{}={} is not a number of seconds from 0 to {}", name, text, kLongestRetrySeconds));
    }
    out = std::chrono::milliseconds(std::llround(seconds * 1000));
    return {};
}

// A whole number from 1 to kMaxBatchesInFlight.
Error readBatchesInFlight(const char* name, size_t& out) {
    std::string text = environment(name);
    if (text.empty()) return {};
    size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxBatchesInFlight) {
        return Error(fmt::format("{}={} is not a whole number from 1 to {}", name, text, kMaxBatchesInFlight));
    }
    out = n;
    return {};
}

Error readSwitch(const char* name, bool& out) {
    std::string text = environment(name);
    if (text.empty() || text == "0") return {};
    if (text != "1") return Error(fmt::format("{}={} is neither 0 nor 1", name, text));
    out = true;
    return {};
}

}  // namespace

FCMGlobalInit::FCMGlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
FCMGlobalInit::~FCMGlobalInit() { curl_global_cleanup(); }

Result<ClientSettings> clientSettingsFromEnvironment() {
    ClientSettings settings;
    if (auto err = readSeconds("KELPCAST_RETRY_SECONDS", settings.retry.budget)) return {{}, err};
    if (auto err = readSwitch("KELPCAST_VALIDATE_ONLY", settings.validateOnly)) return {{}, err};
    if (auto err = readBatchesInFlight("KELPCAST_BATCHES_IN_FLIGHT", settings.batchesInFlight)) return {{}, err};
    settings.transport.caFile = environment("KELPCAST_CA_FILE");
    return {std::move(settings), {}};
}

Result<std::shared_ptr<FCMClient>> getFCMClient() {
    auto settings = clientSettingsFromEnvironment();
    if (settings.err) return {nullptr, settings.err};
    std::string keyPath = environment("GOOGLE_APPLICATION_CREDENTIALS");
    if (keyPath.empty()) {
        return {nullptr, Error("no credential: GOOGLE_APPLICATION_CREDENTIALS names no service-account key file")};
    }
    auto key = loadServiceAccountKey(keyPath);
    if (key.err) return {nullptr, key.err};
    std::string endpoint = environment("KELPCAST_FCM_ENDPOINT");
    if (endpoint.empty()) endpoint = kDefaultEndpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return {std::make_shared<FCMClient>(std::move(key.value), endpoint, std::move(settings.value)), {}};
}

PushResult pushFCM(FCMClient& client, const TextMap& data, const std::vector<std::string>& tokens, size_t size,
                   const TextMap& notification, const std::string& failedTokensPath) {
    FCMClient::Plan plan;
    plan.tokens = tokens.size();
    plan.batchSize = size;
    plan.make = [&](size_t batch) {
        size_t offset = batch * size;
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
        return messages;
    };
    plan.done = [&](size_t batch, const std::vector<SendResult>& results) -> Error {
        if (client.ValidateOnly()) return {};  // nothing was delivered, so nothing is unregistered for good
        std::vector<std::string> unregistered;
        for (size_t i = 0; i < results.size(); ++i) {
            if (outcomeOf(results[i]) == Outcome::Unregistered) unregistered.push_back(tokens[batch * size + i]);
        }
        if (unregistered.empty()) return {};
        return outFailedTokens(failedTokensPath, unregistered);
    };
    auto sent = client.Send(plan);
    return {sent.err, sent.failedBatch * size};
}

}  // namespace kelpcast
