#pragma once

#include <string>
#include <vector>

// `brindle -t`: every check that start-up makes of the configuration, without
// opening a log, binding a port or starting a thread.
namespace brindle::execution {

struct Problem {
    std::string key;       // the setting (or file) at fault
    std::string text;      // what is wrong with it
    bool warning = false;  // start-up accepts it, but it cannot work as written: not counted
};

// Fills the configuration store from the file (over the defaults, as start-up
// does) and returns what start-up would refuse or silently ignore, and the
// warnings. The files that start-up opens are checked for `account`, the
// account that the service runs as (see CheckAccountAccess).
std::vector<Problem> CheckConfiguration(const std::string& configPath, const std::string& executableDir,
                                        const std::string& account);

// Prints the problems and warnings, one a line ("<key>: <text>", a warning as
// "<key>: warning: <text>"), and a verdict that counts the problems; returns the
// exit status: 0 without problems, 1 with.
int ReportConfiguration(const std::string& configPath, const std::vector<Problem>& problems);

}  // namespace brindle::execution
