#pragma once

#include <map>
#include <string>
#include <vector>

#include "error.hpp"

namespace kelpcast {

// The token file: the data sent with every notification of the run, and the
// devices to reach, grouped by language id.
struct PushToken {
    std::map<std::string, std::string> Data;
    std::map<std::string, std::vector<std::string>> Token;
};

// One language's message file; only "title" and "body" of it are sent.
struct PushData {
    std::map<std::string, std::string> Notification;
};

Error getJsonToken(const std::string& path, PushToken& out);

// Reads the message file of one language; gives its path. The error's text
// ends with " File Name=" and that path.
Result<std::string> getJsonMessage(const std::string& tokenPath, const std::string& langId, PushData& out);

// The message file that belongs to a token file and a language.
std::string messageFilePath(const std::string& tokenPath, const std::string& langId);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

}  // namespace kelpcast
