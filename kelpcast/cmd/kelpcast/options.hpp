#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelpcast {

struct Options {
    std::string tokenFile;         // -f
    std::string logFile;           // -l
    std::string failedTokensFile;  // -failedTokens
    std::string failedExec;        // -failedExec
};

// Reads the options up to the first argument that is not one. A value is the
// next argument or the text after "=". An unknown option or a missing value
// gives no options and a reason for the usage message.
struct ParsedOptions {
    std::optional<Options> options;
    std::string problem;
};
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage message written to standard error for a malformed command line.
std::string usageText(const std::string& problem);

}  // namespace kelpcast
