#pragma once

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kelpcast {

using TextMap = std::map<std::string, std::string>;

// Apple options of a message: APNs headers and the payload.
struct APNSConfig {
    TextMap Headers;
    nlohmann::ordered_json Payload;
};

// Android options of a message.
struct AndroidConfig {
    std::chrono::seconds TTL{0};
    std::string Priority;  // "high" or "normal"
};

// What every token of a batch receives, in the terms of the FCM HTTP v1 API.
struct Message {
    std::string Token;
    TextMap Data;
    std::string Title;
    std::string Body;
    AndroidConfig Android;
    APNSConfig APNS;
};

// A type is urgent when it is one of a fixed set of names (case-sensitive).
bool isUrgentType(const std::string& type);

AndroidConfig getConfigAndroid(const TextMap& data);

// The Apple options for the "type" of `data`; the expiration is `now` plus one day.
APNSConfig getConfigiOS(const TextMap& data, std::chrono::system_clock::time_point now);
APNSConfig getConfigiOS(const TextMap& data);

// The "message" member of a v1 send request.
nlohmann::ordered_json messageJson(const Message& message);

}  // namespace kelpcast
