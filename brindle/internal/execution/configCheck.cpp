/*
 * Builds warning texts for settings that the server accepts but ignores or cannot use as written.
 * FileWarnings works on the raw text of the configuration file, since an ignored line leaves no
 * trace in the store, and passes each line that could hold a setting to lineWarning.
 * SettingWarnings and ValueWarnings read the configuration store instead, so it must be loaded,
 * with derived values in place, before they are called. Text taken from the file or the store is
 * cut and made printable before it is shown.
 */
#include "brindle/internal/execution/configCheck.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "brindle/internal/common/mask.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::execution {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for the negative values
    // that a plain char can hold.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insert, delete, replace) between two short texts, ignoring case.
size_t distance(std::string_view a, std::string_view b) {
    // Keeps one row of the edit-distance table. After pass i, row[j] is the cost of turning the
    // first i characters of x into the first j of y, so the last entry is the answer.
    std::string x = lower(a), y = lower(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        // The value up and to the left, from the previous pass. It has to be saved in a variable
        // because row[j - 1] has already been overwritten when row[j] is worked out.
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
    // Starting at 3 with a strict comparison accepts at most two edits, and the key listed first
    // wins a tie. For example, nodeSSLCrt is one edit from nodeSSLCert and two from nodeSSLCa, so
    // nodeSSLCert is suggested. No match gives an empty view.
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

// Compares case exactly, unlike distance(). NODEPORT is therefore unknown, yet at distance 0 from
// nodePort, which is then suggested.
bool isKnown(std::string_view key) {
    const auto& keys = KnownKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A text from the file as a warning shows it: printable, and not endless.
std::string shown(std::string_view s) {
    std::string out;
    // Works on bytes, at most 64 of them. In the "C" locale a character of several UTF-8 bytes
    // becomes one question mark per byte.
    for (unsigned char c : s.substr(0, 64)) out += std::isprint(c) ? static_cast<char>(c) : '?';
    return out;
}

// An empty result means no warning, which is also the answer for a line without "=".
std::string lineWarning(size_t number, std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view key = line.substr(0, eq);
    // Looks at both sides of "=" before the key is trimmed, so "nodePort = 80" is reported under
    // the key nodePort. The size test covers "nodePort=", where no character follows.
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

// A value as a warning shows it.
std::string shownValue(std::string_view value) { return common::AnyCredentials().MaskText(shown(value)); }

void portWarning(std::vector<ValueWarning>& out) {
    const std::string& port = config::Get("nodePort");
    if (port.empty()) return;
    // Only text that is no number is reported here; a number out of range, such as 70000, passes
    // without a warning.
    if (auto parsed = types::ParseInt(port); parsed.err) {
        out.push_back({"nodePort", fmt::format("nodePort [{}] is not a decimal port number ({}): the system picks "
                                               "a free port",
                                               shownValue(port), shownValue(parsed.err.Text()))});
    }
}

// vodeCGIURL derived from a webhook URL that does not parse repeats its fault: the
// webhook's warning says it.
void urlWarnings(std::vector<ValueWarning>& out) {
    auto bad = [](const std::string& url) { return !url.empty() && !boost::urls::parse_absolute_uri(url); };
    const std::string& webhook = config::Get("nodeWebhookURL");
    const std::string& vode = config::Get("vodeCGIURL");
    bool derived = vode == webhook.substr(0, webhook.rfind('/') + 1) + "tvxarsvwr.cgi";
    for (const char* key : {"nodeWebhookURL", "vodeCGIURL", "redudevURL"}) {
        const std::string& url = config::Get(key);
        // The string_view makes this a comparison of text; two const char pointers would be
        // compared by address.
        if (!bad(url) || (key == std::string_view("vodeCGIURL") && derived && bad(webhook))) continue;
        out.push_back({key, fmt::format("{} [{}] is not a valid absolute URL (scheme://host/path)", key,
                                        shownValue(url))});
    }
}

// The retention pass keeps rotated files for this many days; below 0 keeps as few as 0.
void retentionWarning(std::vector<ValueWarning>& out) {
    const std::string& days = config::Get("FileRetentionPeriod");
    // A value that is not a number returns here without a warning.
    if (auto parsed = types::ParseInt(days); parsed.err || parsed.value >= 0) return;
    out.push_back({"FileRetentionPeriod",
                   fmt::format("FileRetentionPeriod [{}] is below 0: it keeps rotated logs as 0 does (each rotation "
                               "deletes those of the earlier ones)",
                               shownValue(days))});
}

}  // namespace

// Built on the first call and kept for the life of the program. The views point at string
// literals, so nearMiss may hand them out. A key missing from this list is reported as unknown.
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
        "clusterHeartbeatTTLSeconds", "clusterMeetingKeepSeconds", "clusterCommandTimeoutSeconds", "maxConnections", "descriptorReserve",
        "maxUnidentifiedPerAddress", "maxHandshakes", "maxHandshakesPerAddress", "monitorAllowHosts",
        "wsMessagesPerSecond"};
    return keys;
}

std::vector<std::string> FileWarnings(std::string_view text) {
    std::vector<std::string> out;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline: find then gives npos, the line is the whole rest,
        // and removing all of it ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before comments and empty lines are skipped, so the number is the line's real
        // place in the file.
        ++number;
        // Files with Windows line ends leave a carriage return, which would otherwise make an
        // empty line look like one with content.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#' || isBlank(line[0])) continue;
        if (auto w = lineWarning(number, line); !w.empty()) out.push_back(std::move(w));
    }
    return out;
}

std::vector<std::string> SettingWarnings() {
    std::vector<std::string> out;
    bool cert = !config::Get("nodeSSLCert").empty(), key = !config::Get("nodeSSLKey").empty();
    // Differs only when exactly one of the two is set; both set or both empty gives no warning.
    if (cert != key) {
        out.push_back(fmt::format("{} is set without {}: serving plain HTTP and WebSocket, not TLS",
                                  cert ? "nodeSSLCert" : "nodeSSLKey", cert ? "nodeSSLKey" : "nodeSSLCert"));
    }
    return out;
}

std::vector<ValueWarning> ValueWarnings() {
    std::vector<ValueWarning> out;
    portWarning(out);
    urlWarnings(out);
    retentionWarning(out);
    return out;
}

}  // namespace brindle::execution
