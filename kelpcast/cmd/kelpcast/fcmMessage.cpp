#include "fcmMessage.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelpcast {
namespace {

// Notifications that must reach the user at once.
constexpr std::array<std::string_view, 11> kUrgentTypes = {
    "alarm_todo",          "receive_dm",          "alarm_event",
    "safety_mail",         "back_workflow",       "denial_workflow",
    "request_workflow",    "denial_information",  "request_information",
    "safety_notification", "denial_workflow_doc_integrate",
};

constexpr std::chrono::hours kTimeToLive{24};

// Messages of one type replace each other on the device instead of piling up.
constexpr std::string_view kCollapsingType = "receive_tweet";

std::string typeOf(const TextMap& data) {
    auto it = data.find("type");
    return it == data.end() ? std::string() : it->second;
}

}  // namespace

bool isUrgentType(const std::string& type) {
    return std::find(kUrgentTypes.begin(), kUrgentTypes.end(), type) != kUrgentTypes.end();
}

AndroidConfig getConfigAndroid(const TextMap& data) {
    return {kTimeToLive, isUrgentType(typeOf(data)) ? "high" : "normal"};
}

APNSConfig getConfigiOS(const TextMap& data, std::chrono::system_clock::time_point now) {
    std::string type = typeOf(data);
    APNSConfig config;
    auto expiration = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()) + kTimeToLive;
    config.Headers.emplace("apns-expiration", std::to_string(expiration.count()));
    if (!isUrgentType(type)) config.Headers.emplace("apns-priority", "5");
    if (type == kCollapsingType) config.Headers.emplace("apns-collapse-id", kCollapsingType);
    config.Payload = {{"aps", {{"sound", "default"}}}};
    return config;
}

APNSConfig getConfigiOS(const TextMap& data) { return getConfigiOS(data, std::chrono::system_clock::now()); }

nlohmann::ordered_json messageJson(const Message& m) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m.Data) data[k] = v;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m.APNS.Headers) headers[k] = v;
    return {
        {"token", m.Token},
        {"data", data},
        {"notification", {{"title", m.Title}, {"body", m.Body}}},
        {"android", {{"ttl", std::to_string(m.Android.TTL.count()) + "s"}, {"priority", m.Android.Priority}}},
        {"apns", {{"headers", headers}, {"payload", m.APNS.Payload}}},
    };
}

}  // namespace kelpcast
