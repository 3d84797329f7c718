#pragma once

#include <string>
#include <vector>

#include "brindle/pkg/logger/sanitize.hpp"
#include "brindle/pkg/types/error.hpp"

// The start-up sequence of the server: command line, configuration, loggers,
// the configuration entry in the log, then the server itself.
namespace brindle::execution {

inline constexpr const char* kVersion = "Version: 1.0.1.0";

// Runs Init and, when it succeeds, the server. Ends the process with status 1
// when start-up fails (a service manager must see a crash loop as failures),
// 0 when there was nothing to run (-v). `args` are the arguments after the
// program name.
[[noreturn]] void Execute(const std::vector<std::string>& args);

// What start-up decided: build and run the server, end the process having
// done what was asked (-v), or end it because start-up failed.
enum class Start { Run, Done, Failed };
Start Init(const std::vector<std::string>& args);

// The built-in defaults of the configuration store.
void SetDefaults();

// The packaged program lives in /usr/bin (or /usr/sbin): its configuration is
// /etc/tvxa/redudev.conf and its logs go to /var/log/tvxa. Anywhere else both
// are found beside the executable's directory.
inline constexpr const char* kSystemLogDir = "/var/log/tvxa";
bool IsSystemDirectory(const std::string& executableDir);

// The log directory for a LogDir value: an absolute one as it is; a relative one
// from the executable's directory, or for the packaged program from
// /var/log/tvxa, where the default "log" is /var/log/tvxa itself.
std::string LogDirectoryFrom(const std::string& logDir, const std::string& executableDir);

// Makes LogDir absolute (LogDirectoryFrom).
Error AdjustLogDirectory(const std::string& executableDir);

// Opens "info", "error", "ws", "http" and, in debug mode, "debug".
Error SetUpLogger(bool debug);

// Writes "Starting server.", the configuration entry and the further settings'
// entry (passwords masked).
void LoggingOfConfiguration();

// The configuration entry as it is logged.
logger::Layout ConfigurationEntry();
// The entry after it: this server's further settings that are set (secrets as "***").
logger::Layout FurtherSettingsEntry();

// Sets vodeCGIURL, when empty, to the webhook URL's directory and "tvxarsvwr.cgi".
void DeriveVodeCGIURL();

// The configuration file read without -c: "../data/redudev.conf" from the
// executable's directory, /etc/tvxa/redudev.conf for the packaged program.
std::string DefaultConfigPath(const std::string& executable);

// The log directory the server would use with that configuration file (its LogDir,
// else "log"; see LogDirectoryFrom). Leaves the store as it was.
std::string LogDirOf(const std::string& configFile, const std::string& executable);

// The executable's absolute path.
Result<std::string> ExecutablePath();

}  // namespace brindle::execution
