#include "brindle/internal/webmeeting/iceserverConfig.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting::iceserverConfig {
namespace {

constexpr const char* fileName = "iceservers.conf";
constexpr int icePort = 3478;

struct State {
    std::vector<IceServerConfigJSON> data;
    std::string json = "[]";
};

State& state() {
    static State s;
    return s;
}

// A setting of redudev.conf, or its default when the store holds none.
std::string setting(const char* key, const char* fallback) {
    const std::string& v = config::Get(key);
    return v.empty() ? fallback : v;
}

void setDefaultConfig() {
    std::string host = setting("iceServerHost", "localhost");
    IceServerConfigJSON entry;
    entry.Urls.push_back(fmt::format("stun:{}:{}", host, icePort));
    entry.Urls.push_back(fmt::format("turn:{}:{}", host, icePort));
    entry.UserName = setting("iceServerUserName", "tvxa");
    entry.Credential = config::Get("iceServerCredential");
    state().data.assign(1, std::move(entry));
}

// Members of another type than the record's are ignored, as are unknown ones.
void decodeOver(IceServerConfigJSON& entry, const nlohmann::json& object) {
    if (auto it = object.find("urls"); it != object.end() && it->is_array()) {
        std::vector<std::string> urls;
        for (const auto& u : *it) {
            if (!u.is_string()) return;
            urls.push_back(u.get<std::string>());
        }
        entry.Urls = std::move(urls);
    }
    if (auto it = object.find("credential"); it != object.end() && it->is_string()) entry.Credential = *it;
    if (auto it = object.find("username"); it != object.end() && it->is_string()) entry.UserName = *it;
}

Error decode(const std::string& content) {
    auto [parsed, err] = mapper::Unmarshal(content);
    if (err) return Error(fmt::format("{}: {}", fileName, err.Text()));
    if (!parsed.is_array()) return Error(fmt::format("{}: not a JSON array", fileName));
    for (const auto& e : parsed) {
        if (!e.is_object()) return Error(fmt::format("{}: an entry is not a JSON object", fileName));
    }
    std::vector<IceServerConfigJSON> list;
    for (size_t i = 0; i < parsed.size(); ++i) {
        // The first entry is decoded over the default one, the others start empty.
        IceServerConfigJSON entry = i == 0 ? state().data.front() : IceServerConfigJSON{};
        decodeOver(entry, parsed[i]);
        list.push_back(std::move(entry));
    }
    state().data = std::move(list);
    return {};
}

std::string toJSON(const std::vector<IceServerConfigJSON>& list) {
    std::string out = "[";
    for (const auto& e : list) {
        if (out.size() > 1) out.push_back(',');
        out += wire::WriteObject({{"urls", mapper::Marshal(nlohmann::json(e.Urls))},
                                  {"credential", mapper::Marshal(nlohmann::json(e.Credential))},
                                  {"username", mapper::Marshal(nlohmann::json(e.UserName))}});
    }
    out.push_back(']');
    return out;
}

// Reads the whole file; a missing file is an error with an empty content.
Result<std::string> readFile(const std::string& path, bool& missing) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int code = errno;
        missing = code == ENOENT;
        return {{}, Error(fmt::format("open {}: {}", path, std::strerror(code)), code)};
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return {{}, Error(fmt::format("read {}: read error", path))};
    return {content.str(), {}};
}

Error load() {
    setDefaultConfig();
    std::string dir = std::filesystem::path(config::Get("__configPath")).parent_path().string();
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + fileName;
    bool missing = false;
    auto [content, err] = readFile(path, missing);
    if (err && !missing) {
        logger::Output("error", err.Text());
        return err;
    }
    if (err) logger::Output("info", err.Text());
    return decode(content);
}

}  // namespace

Error Load() {
    Error err = load();
    state().json = toJSON(state().data);
    return err;
}

const std::vector<IceServerConfigJSON>& Data() { return state().data; }

const std::string& DataJSON() { return state().json; }

}  // namespace brindle::webmeeting::iceserverConfig
