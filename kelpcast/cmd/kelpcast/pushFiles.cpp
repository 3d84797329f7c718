#include "pushFiles.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonInput.hpp"
#include "regularFile.hpp"

namespace kelpcast {
namespace {

using nlohmann::json;

// Members of the wrong JSON type make the file unreadable; a member that is
// absent or null leaves its field empty, as does null for a text.
Error readText(const json& j, std::string_view where, std::string& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Error(fmt::format("{} is a JSON {}, not a string", where, j.type_name()));
    out = j.get<std::string>();
    return {};
}

Error readTextMap(const json& parent, const char* key, std::map<std::string, std::string>& out) {
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return {};
    if (!it->is_object()) return Error(fmt::format("\"{}\" is a JSON {}, not an object", key, it->type_name()));
    for (const auto& [name, value] : it->items()) {
        if (auto err = readText(value, fmt::format("\"{}\".\"{}\"", key, name), out[name])) return err;
    }
    return {};
}

// A token may be refused before it is sent: empty, or with a control character
// (fcmClient.cpp), or longer than any registration token (here, with its file).
Error checkTokenLength(const std::string& token, std::string_view where) {
    if (token.size() <= kMaxTokenLength) return {};
    return Error(fmt::format("{} is {} bytes long, more than the {} a registration token may have", where,
                             token.size(), kMaxTokenLength));
}

Error readTokenLists(const json& parent, std::map<std::string, std::vector<std::string>>& out) {
    auto it = parent.find("token");
    if (it == parent.end() || it->is_null()) return {};
    if (!it->is_object()) return Error(fmt::format("\"token\" is a JSON {}, not an object", it->type_name()));
    for (const auto& [lang, list] : it->items()) {
        auto& tokens = out[lang];
        if (list.is_null()) continue;
        if (!list.is_array()) {
            return Error(fmt::format("\"token\".\"{}\" is a JSON {}, not an array", lang, list.type_name()));
        }
        tokens.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            auto where = fmt::format("\"token\".\"{}\"[{}]", lang, i);
            if (auto err = readText(list[i], where, tokens[i])) return err;
            if (auto err = checkTokenLength(tokens[i], where)) return err;
        }
    }
    return {};
}

struct ClosedAtEnd {
    int fd;
    ~ClosedAtEnd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the rest of a file into `content`; false, and no error, when more than
// `limit` bytes came.
Result<bool> readUpTo(int fd, const std::string& path, size_t limit, std::string& content) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {false, SystemError("read", path, errno)};
        if (n == 0) return {true, {}};
        if (static_cast<size_t>(n) > limit - content.size()) return {false, {}};
        content.append(buf, static_cast<size_t>(n));
    }
}

// Parses a file that must hold a JSON object (or null, which reads as empty).
Result<json> readJsonObject(const std::string& path, size_t limit, std::string_view what) {
    auto text = readInputFile(path, limit, what);
    if (text.err) return {{}, text.err};
    auto j = parseJsonInput(text.value, path);
    if (j.err) return {{}, j.err};
    if (!j.value.is_null() && !j.value.is_object()) {
        return {{}, Error(fmt::format("{} holds a JSON {}, not an object", path, j.value.type_name()))};
    }
    return {std::move(j.value), {}};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    ClosedAtEnd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return {{}, SystemError("open", path, errno)};
    std::string content;
    auto read = readUpTo(file.fd, path, content.max_size(), content);
    return {std::move(content), read.err};
}

Result<std::string> readInputFile(const std::string& path, size_t limit, std::string_view what) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused next).
    ClosedAtEnd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return {{}, SystemError("open", path, errno)};
    off_t size = 0;
    if (auto err = requireRegularFile(file.fd, path, &size)) return {{}, err};
    auto tooLarge = [&] {
        return Result<std::string>{{}, Error(fmt::format("{} holds more than the {} bytes {} may hold", path, limit, what))};
    };
    if (static_cast<uintmax_t>(size) > limit) return tooLarge();
    std::string content;
    content.reserve(static_cast<size_t>(size));
    auto read = readUpTo(file.fd, path, limit, content);  // the file may grow while it is read
    if (read.err) return {{}, read.err};
    if (!read.value) return tooLarge();
    return {std::move(content), {}};
}

Error getJsonToken(const std::string& path, PushToken& out) {
    auto j = readJsonObject(path, kMaxTokenFileBytes, "a token file");
    if (j.err) return j.err;
    if (j.value.is_null()) return {};
    if (auto err = readTextMap(j.value, "data", out.Data)) return err;
    return readTokenLists(j.value, out.Token);
}

std::string messageFilePath(const std::string& tokenPath, const std::string& langId) {
    std::string path = tokenPath;
    if (auto at = path.find("_tokens"); at != std::string::npos) path.replace(at, 7, "_" + langId);
    return path;
}

Result<std::string> getJsonMessage(const std::string& tokenPath, const std::string& langId, PushData& out) {
    std::string path = messageFilePath(tokenPath, langId);
    auto fail = [&](const Error& cause) {
        return Result<std::string>{path, Error(fmt::format("{} File Name={}", cause.Text(), path))};
    };
    // The language id comes from the token file; it may pick the message file's
    // name but never lead into another directory (the file is deleted after the run).
    if (langId.find('/') != std::string::npos) {
        return fail(Error(fmt::format("the language id {} contains a \"/\"", langId)));
    }
    // A NUL would end the path early and a line break would forge log lines.
    if (hasControlCharacter(langId)) {
        return fail(Error(fmt::format("the language id {} contains a control character", langId)));
    }
    auto j = readJsonObject(path, kMaxMessageFileBytes, "a message file");
    if (j.err) return fail(j.err);
    if (!j.value.is_null()) {
        if (auto err = readTextMap(j.value, "notification", out.Notification)) return fail(err);
    }
    return {path, {}};
}

}  // namespace kelpcast
