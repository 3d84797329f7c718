#include "brindle/internal/webmeeting/iceserverConfig.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/digest.hpp"
#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/files/files.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting::iceserverConfig {
namespace {

constexpr const char* fileName = "iceservers.conf";
constexpr int icePort = 3478;

// Read by Load from redudev.conf.
struct TurnSettings {
    std::string sharedSecret;       // iceServerSharedSecret; empty: the list goes out as loaded
    int64_t credentialTTL = 86400;  // iceServerCredentialTTL, in seconds
};

struct TurnLogin {
    std::string userName;
    std::string credential;
};

struct State {
    std::vector<IceServerConfigJSON> data;
    std::string json = "[]";
    TurnSettings turn;
    Clock clock;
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

TurnLogin makeTurnLogin(std::string_view secret, int64_t expiry, std::string_view userID) {
    TurnLogin login;
    login.userName = fmt::format("{}:{}", expiry, userID);
    login.credential = common::Base64(common::HmacSha1(secret, login.userName));
    return login;
}

// An entry with a TURN URL (schemes are case-insensitive).
bool isTurn(const IceServerConfigJSON& e) {
    return std::any_of(e.Urls.begin(), e.Urls.end(), [](const std::string& u) {
        return boost::algorithm::istarts_with(u, "turn:") || boost::algorithm::istarts_with(u, "turns:");
    });
}

// The shared secret and the lifetime of the logins. An invalid lifetime is
// logged and returned as the error beside the default one.
Result<TurnSettings> turnSettings() {
    TurnSettings s;
    s.sharedSecret = config::Get("iceServerSharedSecret");
    if (config::Get("iceServerCredentialTTL").empty()) return {std::move(s), {}};
    auto ttl = common::NumberSetting("iceServerCredentialTTL", 1, "a value greater than or equal to 1");
    if (!ttl.err) s.credentialTTL = ttl.value;
    return {std::move(s), ttl.err};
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

std::string entryJSON(const IceServerConfigJSON& e, const std::string& credential, const std::string& userName) {
    return wire::WriteObject({{"urls", mapper::Marshal(nlohmann::json(e.Urls))},
                              {"credential", mapper::Marshal(nlohmann::json(credential))},
                              {"username", mapper::Marshal(nlohmann::json(userName))}});
}

// The list as a JSON array; `login`, when given, stands in for the user name and
// credential of every TURN entry.
std::string toJSON(const std::vector<IceServerConfigJSON>& list, const TurnLogin* login) {
    std::string out = "[";
    for (const auto& e : list) {
        if (out.size() > 1) out.push_back(',');
        out += login != nullptr && isTurn(e) ? entryJSON(e, login->credential, login->userName)
                                             : entryJSON(e, e.Credential, e.UserName);
    }
    out.push_back(']');
    return out;
}

Error load() {
    state().turn = turnSettings().value;
    setDefaultConfig();
    std::string dir = std::filesystem::path(config::Get("__configPath")).parent_path().string();
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + fileName;
    auto [content, err] = files::ReadRegularFile(path);
    if (err && err.SysErrno() != ENOENT) {
        logger::Output("error", err.Text());
        return err;
    }
    if (err) logger::Output("info", err.Text());
    return decode(content);
}

}  // namespace

Error Load() {
    Error err = load();
    state().json = toJSON(state().data, nullptr);
    return err;
}

const std::vector<IceServerConfigJSON>& Data() { return state().data; }

const std::string& DataJSON() { return state().json; }

std::string DataJSONFor(std::string_view userID) {
    const State& s = state();
    if (s.turn.sharedSecret.empty()) return s.json;
    auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A lifetime too long for the clock ends at the largest time there is.
    int64_t expiry = seconds > INT64_MAX - s.turn.credentialTTL ? INT64_MAX : seconds + s.turn.credentialTTL;
    TurnLogin login = makeTurnLogin(s.turn.sharedSecret, expiry, userID);
    return toJSON(s.data, &login);
}

Error CheckTurnSettings() { return turnSettings().err; }

void SetClock(Clock clock) { state().clock = std::move(clock); }

}  // namespace brindle::webmeeting::iceserverConfig
