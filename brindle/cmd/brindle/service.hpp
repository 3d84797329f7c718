#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brindle/pkg/types/error.hpp"

// Registration with the host's service manager (systemd, upstart or System V
// init) and the control verbs. Everything it touches goes through `Host`: a root
// directory under which files are written and a runner for the manager's
// commands, so that tests can see what an install would do without a real host.
namespace brindle::service {

struct Definition {
    std::string name;         // "tvxaws" or "tvxaws-<suffix>"
    std::string displayName;  // "Tolvexa real time server"
    std::string description;
    std::string userName;     // the account the service runs under
    std::string executable;   // absolute path, started without arguments
    std::string configFile;   // the configuration file the service reads (and may rewrite)
    std::string logDir;       // where the service writes its logs
    bool packaged = false;    // the Debian package's program (/usr/bin/brindle)
};

// Where the Debian package puts its unit of the service "tvxaws".
inline constexpr const char* kPackagedUnitDirs[] = {"/lib/systemd/system/", "/usr/lib/systemd/system/"};

// The descriptors the service may hold: every connection takes one.
inline constexpr int kOpenFilesLimit = 65536;

// Runs a command (argv[0] is the program) and returns its error, if any.
using CommandRunner = std::function<Error(const std::vector<std::string>& argv)>;

struct Host {
    std::string root = "/";
    CommandRunner run;
    // Receives what install and uninstall did and what the operator should know.
    std::function<void(const std::string&)> say;
};

enum class Manager { Systemd, Upstart, SysV };

// Which service manager the host runs.
Manager Detect(const Host& host);
const char* ManagerName(Manager m);

// The file that install writes, and its text.
std::string UnitPath(Manager m, const Definition& def);
std::string UnitText(Manager m, const Definition& def);

// The service name for a command line: "tvxaws", or for "install" and
// "uninstall" with a further argument "tvxaws-<suffix>". `notices` receives the
// lines to show on the standard error stream; an invalid suffix is an error.
Result<std::string> ServiceName(const std::vector<std::string>& args, std::vector<std::string>& notices);

// The verbs: "install", "uninstall", "start", "stop", "restart". Install and
// uninstall refuse the packaged program, whose unit the package manages, and
// install refuses a name whose unit the package provides (a unit in /etc would
// shadow it).
bool IsVerb(const std::string& word);
Error Control(const std::string& verb, const Definition& def, const Host& host);

// What keeps the installed service from working: a missing account, or one
// that cannot write the configuration file or the log directory.
std::vector<std::string> AccountWarnings(const Definition& def);

// Runs a command directly (no shell), output passed through, and waits for it.
Error RunCommand(const std::vector<std::string>& argv);

}  // namespace brindle::service
