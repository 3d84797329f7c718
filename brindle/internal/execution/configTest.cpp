/*
 * Checks a configuration without starting the server and reports what it finds. CheckConfiguration
 * fills the global configuration store from the defaults and the file, then hands one list to a
 * series of check functions that append to it, and ends with the files as the service account sees
 * them. The checks read the store, not their arguments, so loading and the derived settings must
 * come first. ReportConfiguration prints the list and turns it into an exit status.
 */
#include "brindle/internal/execution/configTest.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "brindle/internal/cluster/settings.hpp"
#include "brindle/internal/common/tls.hpp"
#include "brindle/internal/execution/accountAccess.hpp"
#include "brindle/internal/execution/configCheck.hpp"
#include "brindle/internal/execution/execution.hpp"
#include "brindle/internal/execution/server.hpp"
#include "brindle/internal/httpClient/settings.hpp"
#include "brindle/internal/httpClient/watch.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/monitor.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/schedule.hpp"
#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::execution {
namespace fs = std::filesystem;
namespace {

// The nearest directory that exists on the way up: where a missing log directory
// would be created.
fs::path existingAncestor(fs::path dir) {
    std::error_code ec;
    // With only /var/log present, /var/log/a/b gives /var/log. The comparison with the parent
    // stops the climb at the root, which is its own parent. A relative name of one part has no
    // parent and comes back even if it does not exist. With the error_code, a failed look-up
    // counts as absent instead of throwing.
    while (!dir.empty() && !fs::exists(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) {
        dir = dir.parent_path();
    }
    return dir;
}

// The directory that the loggers write in: LogDir itself when it exists, else the
// nearest one on the way up, in which it would be created.
void checkLogDirectory(std::vector<Problem>& out) {
    const std::string& logDir = config::Get("LogDir");
    fs::path dir = existingAncestor(logDir);
    // The same path back means that LogDir exists and is written in; a different one means that it
    // would have to be created there.
    const char* verb = dir == fs::path(logDir) ? "written" : "created";
    std::error_code ec;
    // Also catches a plain file in the directory's place: it exists, so the climb stops at it.
    if (!fs::is_directory(dir, ec)) {
        out.push_back({"LogDir", fmt::format("{} cannot be {} ({} is not a directory)", logDir, verb, dir.string())});
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        out.push_back({"LogDir", fmt::format("{} cannot be {} ({}: {})", logDir, verb, dir.string(),
                                             std::strerror(errno))});
    }
}

void checkLogs(std::vector<Problem>& out) {
    if (auto s = logger::ParseSchedule(config::Get("LogRotateTime"), std::chrono::system_clock::now()); s.err) {
        out.push_back({"LogRotateTime", s.err.Text()});
    }
    if (auto r = logger::ParseRetention(config::Get("FileRetentionPeriod")); r.err) {
        out.push_back({"FileRetentionPeriod", r.err.Text()});
    }
    checkLogDirectory(out);
}

// A nodePort that is a number but no port stops start-up ("invalid port"); one
// that is no number at all is a warning (the system picks a port).
void checkPort(std::vector<Problem>& out) {
    const std::string& text = config::Get("nodePort");
    auto port = types::ParseInt(text);
    // Empty and non-numeric texts are left alone, as is 0 to 65535. So 70000 and -1 are reported,
    // while "abc" is left to ValueWarnings.
    if (text.empty() || port.err || (port.value >= 0 && port.value <= 65535)) return;
    out.push_back({"nodePort", fmt::format("[{}] is not a port number (0 to 65535)", port.value)});
}

// The files that start-up opens, and how, for the account check.
std::vector<FileUse> fileUses(const std::string& configPath, bool rewrites) {
    // The key in an entry becomes the key of the problem if the account is refused. The
    // configuration file has no setting that names it, so its path serves as the key.
    std::vector<FileUse> uses{{configPath, configPath, configPath, Need::Read}};
    for (const char* key : {"nodeSSLCert", "nodeSSLKey", "nodeSSLCa"}) {
        const std::string& file = config::Get(key);
        // An unset file is never opened, so trying its empty path would report a problem that
        // start-up does not have.
        if (!file.empty()) uses.push_back({key, file, file, Need::Read});
    }
    std::error_code ec;
    fs::path iceservers = fs::path(configPath).parent_path() / "iceservers.conf";
    // Listed only when it exists, because the file is optional and its absence is no fault.
    if (fs::exists(iceservers, ec)) uses.push_back({"iceservers.conf", iceservers.string(), iceservers.string(), Need::Read});
    const std::string& logDir = config::Get("LogDir");
    // The file is LogDir as written, the path the directory that can really be tried. When LogDir
    // is missing the two differ, and the message then shows both.
    uses.push_back({"LogDir", logDir, existingAncestor(logDir).string(), Need::Create});
    if (rewrites) uses.push_back({"PortRange", configPath, configPath, Need::Write});
    return uses;
}

// True when no fixed port is given, a range is there to pick from, and redudevURL is set and has
// to follow the port picked.
bool rewritesConfiguration() {
    return config::Get("nodePort").empty() && !config::Get("PortRange").empty() && !config::Get("redudevURL").empty();
}

// A file that could not be read is the problem of its own setting; a pair or CA
// that does not fit is the problem of the three.
Problem tlsProblem(const common::TLSSetting& tls) {
    if (tls.key.empty()) return {"nodeSSLCert/nodeSSLKey/nodeSSLCa", tls.err.Text()};
    // The error text begins with the setting's name, a colon and a space, which the report prints
    // anyway. The + 2 skips the last two: "nodeSSLCert: open /a.pem" becomes "open /a.pem". This
    // depends on the message keeping that form.
    return {tls.key, tls.err.Text().substr(tls.key.size() + 2)};
}

void checkListening(const std::string& configPath, std::vector<Problem>& out) {
    if (auto range = integratedServer::getPortRange(); range.err) out.push_back({"PortRange", range.err.Text()});
    checkPort(out);
    // Write access matters only when the file will be rewritten; a read-only file is fine with a
    // fixed nodePort.
    if (rewritesConfiguration() && ::access(configPath.c_str(), W_OK) != 0) {
        out.push_back({"PortRange", fmt::format("{} cannot be written, so redudevURL cannot follow the port ({})",
                                                configPath, std::strerror(errno))});
    }
    if (auto tls = common::GetTLSConfig(); tls.err) out.push_back(tlsProblem(tls));
    if (auto monitor = integratedServer::MonitorListenSetting(); monitor.err) {
        out.push_back({"monitorListen", monitor.err.Text()});
    }
    auto review = integratedServer::ReviewMonitorListen();
    if (!review.refusal.empty()) out.push_back({"monitorListen", review.refusal});
    // Marked as a warning, so it is printed but does not make the check fail, unlike the refusal
    // above it.
    if (!review.warning.empty()) out.push_back({"monitorListen", review.warning, /*warning=*/true});
    for (const char* key : {"nodeAllowHosts", "monitorAllowHosts"}) {
        for (const auto& host : integratedServer::SplitAllowHosts(config::Get(key))) {
            // Declared inside the loop so that each host starts without an error. The name
            // localhost is not parsed, leaves ec clear and passes; any other entry must be an IP
            // address.
            boost::system::error_code ec;
            if (host != "localhost") boost::asio::ip::make_address(host, ec);
            if (ec) out.push_back({key, fmt::format("{} is not valid IP address.", host)});
        }
    }
}

void checkProcess(std::vector<Problem>& out) {
    // Several settings can be wrong at once, so they are collected as pairs of key and error and
    // each becomes a problem of its own.
    std::vector<std::pair<std::string, Error>> invalid;
    ReadProcessSettings(invalid);
    for (const auto& [key, err] : invalid) out.push_back({key, err.Text()});
}

void checkModules(const std::string& configPath, std::vector<Problem>& out) {
    // The error comes from a group of settings read together, so the key stands for the group, as
    // "cluster" does below.
    if (auto gpt = httpClient::gptSettings(); gpt.err) out.push_back({"gpt*", gpt.err.Text()});
    if (auto c = cluster::SettingsFromConfig(); c.err) out.push_back({"cluster", c.err.Text()});
    if (auto slow = httpClient::SlowWarnSetting(); slow.err) out.push_back({"backEndSlowWarnSeconds", slow.err.Text()});
    if (Error err = webmeeting::iceserverConfig::CheckTurnSettings()) {
        out.push_back({"iceServerCredentialTTL", err.Text()});
    }
    // The file is optional: without it the settings' ICE server is handed out.
    std::error_code ec;
    // Returns from the whole function when the file is absent, so a check added after this line
    // would be skipped in that case.
    if (!fs::exists(fs::path(configPath).parent_path() / "iceservers.conf", ec)) return;
    if (Error err = webmeeting::iceserverConfig::Load()) out.push_back({"iceservers.conf", err.Text()});
}

}  // namespace

std::vector<Problem> CheckConfiguration(const std::string& configPath, const std::string& executableDir,
                                        const std::string& account) {
    std::vector<Problem> out;
    SetDefaults();
    Error loadErr = config::Load(configPath, "=");
    if (loadErr) out.push_back({configPath, loadErr.Text()});
    // A missing file does not end the check: it is reported, and the defaults are checked as they
    // stand. After any other load error that one problem is the whole result.
    if (loadErr && loadErr.SysErrno() != ENOENT) return out;
    // Both calls must come before the checks, since ValueWarnings reads vodeCGIURL and
    // checkLogDirectory reads LogDir from the store.
    DeriveVodeCGIURL();
    AdjustLogDirectory(executableDir);
    config::Set("__configPath", configPath);
    if (!loadErr) {
        // Reads the file a second time as plain text, because the store does not show which lines
        // were ignored. These entries and those of SettingWarnings carry no warning flag, so they
        // count as problems in the report; those of ValueWarnings are flagged and do not.
        for (auto& w : FileWarnings(config::ReadFile(configPath).value)) out.push_back({configPath, std::move(w)});
    }
    for (auto& w : SettingWarnings()) out.push_back({"nodeSSLCert/nodeSSLKey", std::move(w)});
    checkLogs(out);
    checkListening(configPath, out);
    checkModules(configPath, out);
    checkProcess(out);
    for (auto& w : ValueWarnings()) out.push_back({std::move(w.key), std::move(w.text), true});
    // The list of files is built from the store at this point, after the log directory has been
    // adjusted.
    for (auto& p : CheckAccountAccess(account, fileUses(configPath, rewritesConfiguration()))) {
        out.push_back(std::move(p));
    }
    return out;
}

// Prints the entries in the order they were found. Only entries without the warning flag are
// counted, so two warnings alone print two lines, then "OK", and return 0; one problem returns 1.
int ReportConfiguration(const std::string& configPath, const std::vector<Problem>& problems) {
    size_t count = 0;
    for (const auto& p : problems) {
        std::printf("%s: %s%s\n", p.key.c_str(), p.warning ? "warning: " : "", p.text.c_str());
        if (!p.warning) ++count;
    }
    if (count == 0) {
        std::printf("configuration %s: OK\n", configPath.c_str());
    } else {
        std::printf("configuration %s: %zu problem%s\n", configPath.c_str(), count, count == 1 ? "" : "s");
    }
    std::fflush(stdout);
    return count == 0 ? 0 : 1;
}

}  // namespace brindle::execution
