#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kelpcast {

// Bounds on what the suite hands over, so that a wrong or hostile file costs
// a clear refusal instead of the machine's memory (the parsed JSON takes a few
// times the file's size).
// 64 MiB of token file hold about 400,000 tokens of 163 characters, far more
// than one run of the suite sends; reading that much peaks at about 200 MB.
inline constexpr size_t kMaxTokenFileBytes = 64 * 1024 * 1024;
// A message file holds one title and one body; FCM refuses a message of more
// than 4 KB anyway, so 1 MiB leaves room for members that are read and ignored.
inline constexpr size_t kMaxMessageFileBytes = 1024 * 1024;
// FCM registration tokens are opaque texts of some 150 to 250 characters;
// 4096 leaves room for a longer format while one token can never be as large
// as a whole FCM message (4 KB payload).
inline constexpr size_t kMaxTokenLength = 4096;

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

// The whole content of an input file of the suite: a regular file (opening a
// FIFO does not wait for a writer, it is refused) of at most `limit` bytes;
// `what` names the kind of file in the error ("a token file").
Result<std::string> readInputFile(const std::string& path, size_t limit, std::string_view what);

}  // namespace kelpcast
