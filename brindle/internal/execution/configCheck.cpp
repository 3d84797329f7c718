#include "brindle/internal/execution/configCheck.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "brindle/pkg/config/config.hpp"

namespace brindle::execution {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insert, delete, replace) between two short texts, ignoring case.
size_t distance(std::string_view a, std::string_view b) {
    std::string x = lower(a), y = lower(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[y.size()];
}

// The known key a mistyped one most likely means, if one is close enough.
std::string_view nearMiss(std::string_view key) {
    std::string_view best;
    size_t bestDistance = 3;
    for (auto known : KnownKeys()) {
        size_t d = distance(key, known);
        if (d < bestDistance) {
            best = known;
            bestDistance = d;
        }
    }
    return best;
}

bool isKnown(std::string_view key) {
    const auto& keys = KnownKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A text from the file as a warning shows it: printable, and not endless.
std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 64)) out += std::isprint(c) ? static_cast<char>(c) : '?';
    return out;
}

std::string lineWarning(size_t number, std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view key = line.substr(0, eq);
    bool blanks = (!key.empty() && isBlank(key.back())) || (eq + 1 < line.size() && isBlank(line[eq + 1]));
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    if (blanks) {
        return fmt::format("redudev.conf line {}: blanks around \"=\" after [{}]: the line is ignored "
                           "(write {}=value)",
                           number, shown(key), shown(key));
    }
    if (isKnown(key)) return {};
    auto meant = nearMiss(key);
    if (meant.empty()) return fmt::format("redudev.conf line {}: unknown key [{}] is ignored", number, shown(key));
    return fmt::format("redudev.conf line {}: unknown key [{}] is ignored (did you mean [{}]?)", number, shown(key),
                       meant);
}

}  // namespace

const std::vector<std::string_view>& KnownKeys() {
    static const std::vector<std::string_view> keys = {
        "nodePort",          "PortRange",           "redudevURL",        "nodeAllowHosts",
        "nodeSSLCert",       "nodeSSLKey",          "nodeSSLCa",         "nodeBasicUser",
        "nodeBasicPassword", "nodeNTLMUser",        "nodeNTLMPassword",  "nodeWebhookURL",
        "vodeCGIURL",        "gptHTTPTimeout",      "gptHTTPMaxConnection", "gptProxyServerName",
        "gptProxyServerPort", "gptProxyServerAuthUser", "gptProxyServerAuthPassword", "iceServerHost",
        "iceServerUserName", "iceServerCredential", "iceServerSharedSecret", "iceServerCredentialTTL",
        "LogDir",            "LogRotateTime",       "FileRetentionPeriod", "AllWebSocketLog",
        "clusterRedisURL",   "clusterRedisPassword", "clusterNodeId",   "shutdownGraceSeconds",
        "ioThreads",         "monitorListen",       "backEndSlowWarnSeconds", "clusterHeartbeatSeconds",
        "clusterHeartbeatTTLSeconds", "clusterMeetingKeepSeconds", "wsMessagesPerSecond"};
    return keys;
}

std::vector<std::string> FileWarnings(std::string_view text) {
    std::vector<std::string> out;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#' || isBlank(line[0])) continue;
        if (auto w = lineWarning(number, line); !w.empty()) out.push_back(std::move(w));
    }
    return out;
}

std::vector<std::string> SettingWarnings() {
    std::vector<std::string> out;
    bool cert = !config::Get("nodeSSLCert").empty(), key = !config::Get("nodeSSLKey").empty();
    if (cert != key) {
        out.push_back(fmt::format("{} is set without {}: serving plain HTTP and WebSocket, not TLS",
                                  cert ? "nodeSSLCert" : "nodeSSLKey", cert ? "nodeSSLKey" : "nodeSSLCert"));
    }
    return out;
}

}  // namespace brindle::execution
