/*
 * Takes the process from its arguments to a running server or an exit status. Execute calls Init,
 * which finds the executable, parses the options, fills the configuration store and opens the
 * loggers, and then hands over to RunServer. The steps communicate through the global store:
 * defaults go in first, the file's values over them, then values worked out from both, so their
 * order matters. The path helpers derive the configuration file and the log directory from where
 * the executable lies. Nothing can be logged before SetUpLogger has succeeded, so earlier messages
 * go to the standard streams.
 */
#include "brindle/internal/execution/execution.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "brindle/internal/execution/configCheck.hpp"
#include "brindle/internal/execution/configTest.hpp"
#include "brindle/internal/execution/openFiles.hpp"
#include "brindle/internal/execution/options.hpp"
#include "brindle/internal/execution/server.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::execution {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDefaultWebhookURL = "http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi";

// Pairs the name that logger::Output is called with and the file name it writes to inside LogDir.
struct LoggerFile {
    const char* name;
    const char* file;
};
constexpr LoggerFile kLoggers[] = {
    {"info", "redudev.log"}, {"error", "error.log"}, {"ws", "websocket.log"}, {"http", "http.log"}};

// The keys of the configuration entry, in the order in which it lists them.
constexpr const char* kLoggedKeys[] = {
    "redudevURL",    "nodePort",           "nodeAllowHosts",     "nodeSSLCert",          "nodeSSLCa",
    "nodeSSLKey",    "nodeBasicUser",      "nodeBasicPassword",  "nodeNTLMUser",         "nodeNTLMPassword",
    "nodeWebhookURL", "vodeCGIURL",        "gptHTTPTimeout",     "gptHTTPMaxConnection", "gptProxyServerName",
    "gptProxyServerPort", "gptProxyServerAuthUser", "gptProxyServerAuthPassword"};
// The settings of this server beyond those of the configuration entry: listed in
// an entry of their own, when set, so that the log shows the whole configuration
// in effect while the first entry keeps its fixed list.
constexpr const char* kFurtherKeys[] = {
    "iceServerHost",          "iceServerUserName",         "iceServerCredential",       "iceServerSharedSecret",
    "iceServerCredentialTTL", "backEndSlowWarnSeconds",    "monitorListen",             "monitorAllowHosts",
    "ioThreads",              "shutdownGraceSeconds",      "maxConnections",            "descriptorReserve",
    "maxUnidentifiedPerAddress", "maxHandshakes",          "maxHandshakesPerAddress",   "wsMessagesPerSecond",
    "clusterRedisURL",        "clusterRedisPassword",      "clusterNodeId",             "clusterHeartbeatSeconds",
    "clusterHeartbeatTTLSeconds", "clusterMeetingKeepSeconds", "clusterCommandTimeoutSeconds"};

// The settings shown as "***" when set.
bool isPassword(std::string_view key) {
    return key == "nodeBasicPassword" || key == "nodeNTLMPassword" || key == "gptProxyServerAuthPassword" ||
           key == "iceServerSharedSecret" || key == "iceServerCredential" || key == "clusterRedisPassword";
}

// A secret that is set shows as "***" and an unset one as nothing, so the log still tells whether
// it was given. A new secret setting has to be added to isPassword, or its value is logged in
// full.
std::string shownValue(std::string_view key) {
    const std::string& value = config::Get(std::string(key));
    return isPassword(key) ? (value.empty() ? "" : "***") : value;
}

}  // namespace

// Must run before config::Load, because a later Set replaces the value. LogDir is still relative
// here and becomes absolute in AdjustLogDirectory. vodeCGIURL gets no default, since
// DeriveVodeCGIURL fills it only when it is empty.
void SetDefaults() {
    config::Set("nodeAllowHosts", "localhost");
    config::Set("monitorAllowHosts", "localhost");
    config::Set("LogDir", "log");
    config::Set("LogRotateTime", "day");
    config::Set("FileRetentionPeriod", "14");
    config::Set("AllWebSocketLog", "off");
    config::Set("gptHTTPTimeout", "60");
    config::Set("nodeWebhookURL", kDefaultWebhookURL);
    config::Set("shutdownGraceSeconds", "0");
    config::Set("ioThreads", "0");
    config::Set("maxConnections", "0");
    config::Set("descriptorReserve", "256");
    config::Set("maxUnidentifiedPerAddress", "256");
    config::Set("maxHandshakesPerAddress", "8");
    config::Set("wsMessagesPerSecond", "1000");
}

namespace {

// Accepts the word at any place among the positional arguments, but only in this exact spelling.
bool isDebug(const std::vector<std::string>& positional) {
    for (const auto& a : positional) {
        if (a == "debug") return true;
    }
    return false;
}

void printOut(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A start-up failure that ends the process also goes to the standard error
// stream, where a service manager's journal and a terminal show it.
void printFatal(const std::string& text) {
    std::fprintf(stderr, "brindle: %s\n", text.c_str());
    std::fflush(stderr);
}

void printWarning(const std::string& text) { std::fprintf(stderr, "brindle: warning: %s\n", text.c_str()); }

// Settings the server would otherwise ignore without a word: on the standard
// error stream and in the error log.
void warnAboutSettings(const std::string& configPath, bool fileMissing) {
    std::vector<std::string> warnings;
    // Without a file there are no lines to check, so one warning replaces those of FileWarnings. A
    // file that exists but cannot be read here adds none.
    if (fileMissing) {
        warnings.push_back(fmt::format("configuration file [{}] not found: running on the built-in defaults",
                                       configPath));
    } else if (auto [text, err] = config::ReadFile(configPath); !err) {
        warnings = FileWarnings(text);
    }
    // These checks take no file text, so they run whether or not the file was found.
    for (auto& w : SettingWarnings()) warnings.push_back(std::move(w));
    for (auto& w : ValueWarnings()) warnings.push_back(std::move(w.text));
    for (const auto& w : warnings) {
        printWarning(w);
        logger::Output("error", "warning: " + w);
    }
}

// _Exit does not flush the C streams, so buffered output would be lost without the two flushes.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Other tasks may still run: end at once, without static destructors.
    std::_Exit(status);
}

}  // namespace

// The document-sharing program sits beside the webhook program.
void DeriveVodeCGIURL() {
    // A value from the configuration file wins over the derived one.
    if (!config::Get("vodeCGIURL").empty()) return;
    const std::string& webhook = config::Get("nodeWebhookURL");
    auto slash = webhook.rfind('/');
    std::string dir = slash == std::string::npos ? "" : webhook.substr(0, slash + 1);
    config::Set("vodeCGIURL", dir + "tvxarsvwr.cgi");
}

bool IsSystemDirectory(const std::string& executableDir) {
    // The comparison is on text alone: "/usr/lib/../bin" counts as "/usr/bin", but symbolic links
    // are not followed, and "/usr/local/bin" does not match.
    const std::string dir = fs::path(executableDir).lexically_normal().string();
    return dir == "/usr/bin" || dir == "/usr/sbin";
}

std::string DefaultConfigPath(const std::string& executable) {
    if (IsSystemDirectory(fs::path(executable).parent_path().string())) return "/etc/tvxa/redudev.conf";
    // For "/opt/tvxa/bin/brindle" the joined path "/opt/tvxa/bin/../data/redudev.conf" is
    // normalised to "/opt/tvxa/data/redudev.conf".
    return (fs::path(executable).parent_path() / "../data/redudev.conf").lexically_normal().string();
}

std::string LogDirectoryFrom(const std::string& logDir, const std::string& executableDir) {
    if (logDir.starts_with('/')) return logDir;
    if (!IsSystemDirectory(executableDir)) return executableDir + "/" + logDir;
    // The default "log" maps to the system directory itself, as joining would give
    // "/var/log/tvxa/log". Another relative name becomes a subdirectory: "sub" gives
    // "/var/log/tvxa/sub".
    return logDir == "log" ? kSystemLogDir : std::string(kSystemLogDir) + "/" + logDir;
}

std::string LogDirOf(const std::string& configFile, const std::string& executable) {
    // Has to stay equal to the LogDir default in SetDefaults, because it is the answer for a file
    // that cannot be read or sets no LogDir.
    std::string dir = "log";
    if (auto [text, err] = config::ReadFile(configFile); !err) {
        config::ForEachSetting(text, "=", [&](std::string_view key, std::string_view value) {
            // Each match overwrites the one before, so the last LogDir visited counts.
            if (key == "LogDir") dir = std::string(value);
        });
    }
    return LogDirectoryFrom(dir, fs::path(executable).parent_path().string());
}

Result<std::string> ExecutablePath() {
    std::error_code ec;
    // On Linux this link names the running binary, so the result depends neither on how the
    // program was called nor on the working directory.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {{}, Error("cannot find the executable's path: " + ec.message(), ec.value())};
    return {p.string(), {}};
}

Error AdjustLogDirectory(const std::string& executableDir) {
    // With an absolute executableDir the result is absolute, so a second call changes nothing.
    config::Set("LogDir", LogDirectoryFrom(config::Get("LogDir"), executableDir));
    return {};
}

Error SetUpLogger(bool debug) {
    std::string dir = config::Get("LogDir");
    std::string rotate = config::Get("LogRotateTime");
    std::string retention = config::Get("FileRetentionPeriod");
    // Copied into a vector because the debug logger may be added to the fixed table.
    std::vector<LoggerFile> loggers(std::begin(kLoggers), std::end(kLoggers));
    if (debug) {
        printOut("The program was started in debug mode. The debug log will be output to \"debug.log\".");
        loggers.push_back({"debug", "debug.log"});
    }
    for (const auto& l : loggers) {
        // The first failure ends the loop; loggers created before it are left as they are.
        if (auto err = logger::CreateLogger(l.name, dir, l.file, rotate, retention)) {
            printOut(err.Text());
            return err;
        }
    }
    return {};
}

logger::Layout ConfigurationEntry() {
    logger::Layout entry("\n---------------- Configuration ----------------\n");
    // Names are right-aligned to 26 columns, the length of "gptProxyServerAuthPassword", the
    // longest key in this list.
    for (const char* key : kLoggedKeys) entry.Append("  {:>26}: {}\n", key, shownValue(key));
    entry.Append("{}\n\t", std::string(47, '-'));
    return entry;
}

logger::Layout FurtherSettingsEntry() {
    logger::Layout entry("\n---------------- Further settings -------------\n");
    for (const char* key : kFurtherKeys) {
        // Unset keys are left out. The width is only a minimum: "clusterCommandTimeoutSeconds" has
        // 28 characters and pushes its colon two columns to the right.
        if (!config::Get(key).empty()) entry.Append("  {:>26}: {}\n", key, shownValue(key));
    }
    entry.Append("{}\n\t", std::string(47, '-'));
    return entry;
}

void LoggingOfConfiguration() {
    logger::Output("info", "Starting server.");
    logger::Output("info", ConfigurationEntry());
    logger::Output("info", FurtherSettingsEntry());
}

// Returns Done or Failed for Execute to turn into a status, but ends the process itself for help
// (0), a bad command line (2) and -t. Until the loggers exist, failures can only be printed.
Start Init(const std::vector<std::string>& args) {
    auto [exe, exeErr] = ExecutablePath();
    if (exeErr) {
        printOut(exeErr.Text());
        return Start::Failed;
    }
    std::string exeDir = fs::path(exe).parent_path().string();
    std::string defaultConfig = DefaultConfigPath(exe);

    ParseResult parsed = ParseOptions(args, defaultConfig);
    if (parsed.outcome == ParseOutcome::Help) {
        std::fputs(Usage(exe, defaultConfig).c_str(), stderr);
        endProcess(0);
    }
    if (parsed.outcome == ParseOutcome::Error) {
        std::fputs((parsed.message + "\n" + Usage(exe, defaultConfig)).c_str(), stderr);
        endProcess(2);
    }
    const Options& opts = parsed.options;
    // Tested before checkOnly, so -v together with -t prints the version and checks nothing.
    if (opts.version) {
        printOut(kVersion);
        return Start::Done;
    }

    if (opts.checkOnly) {
        endProcess(ReportConfiguration(opts.configPath, CheckConfiguration(opts.configPath, exeDir, opts.account)));
    }
    SetDefaults();
    // The error is kept, not acted on at once: no log is open yet, and whether it is fatal is
    // decided once the loggers exist.
    Error loadErr = config::Load(opts.configPath, "=");
    if (loadErr) printOut(loadErr.Text());
    DeriveVodeCGIURL();
    if (auto err = AdjustLogDirectory(exeDir)) {
        printOut(err.Text());
        printFatal(err.Text());
        return Start::Failed;
    }
    if (auto err = SetUpLogger(isDebug(opts.positional))) {
        printOut(err.Text());
        printFatal(err.Text());
        return Start::Failed;
    }
    logger::Output("debug", "Start logging.");
    if (loadErr) {
        logger::Output("error", loadErr.Text());
        // A missing file means running on the defaults; anything else stops.
        if (loadErr.SysErrno() != ENOENT) {
            printFatal(loadErr.Text());
            return Start::Failed;
        }
    }
    LoggingOfConfiguration();
    warnAboutSettings(opts.configPath, loadErr && loadErr.SysErrno() == ENOENT);
    logger::Output("info", Describe(RaiseOpenFilesLimit()));
    std::vector<std::pair<std::string, Error>> invalid;
    // Has to come before RunServer, which reads the thread count and hub settings stored here. The
    // invalid list is filled by the inner call, so it is complete when the loop below prints it.
    UseProcessSettings(ReadProcessSettings(invalid));
    for (const auto& [key, err] : invalid) printWarning(fmt::format("{}: {}: 0 is used", key, err.Text()));
    // Our router has no debug output or console colouring of its own to turn off.
    config::Set("__configPath", opts.configPath);
    return Start::Run;
}

void Execute(const std::vector<std::string>& args) {
    switch (Init(args)) {
        case Start::Done:
            endProcess(0);
        case Start::Failed:
            endProcess(1);
        case Start::Run:
            break;
    }
    // RunServer returns when the server could not listen, or when a stop
    // under way ended it; the signal thread ends the process then, with 0.
    Error err = RunServer();
    // Exiting here with status 1 would cut short a graceful stop that the signal thread is still
    // waiting for. pause returns after a handled signal, hence the loop.
    if (Stopping()) {
        for (;;) ::pause();
    }
    // A return without an error and without a stop request still counts as a failure, so the
    // status is 1.
    if (!err) err = Error("the server stopped");
    logger::Output("error", err.Text());
    printFatal(err.Text());
    endProcess(1);
}

}  // namespace brindle::execution
