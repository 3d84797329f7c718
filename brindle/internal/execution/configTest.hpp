#pragma once

#include <string>
#include <vector>

// `brindle -t`: every check that start-up makes of the configuration, without
// opening a log, binding a port or starting a thread.
namespace brindle::execution {

struct Problem {
    std::string key;   // the setting (or file) at fault
    std::string text;  // what is wrong with it
    bool warning = false;  // printed, but start-up would go on: not counted as a problem
};

// Fills the configuration store from the file (over the defaults, as start-up
// does) and returns what start-up would refuse or silently ignore.
std::vector<Problem> CheckConfiguration(const std::string& configPath, const std::string& executableDir);

// Prints the problems, one a line, and a verdict; returns the exit status.
int ReportConfiguration(const std::string& configPath, const std::vector<Problem>& problems);

}  // namespace brindle::execution
