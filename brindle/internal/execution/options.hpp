#pragma once

#include <string>
#include <vector>

namespace brindle::execution {

// The account that the installed service runs as.
inline constexpr const char* kServiceAccount = "tvxa";

// The server's command line: options first, then positional arguments.
struct Options {
    bool version = false;
    bool checkOnly = false;  // -t: check the configuration and start nothing
    std::string configPath;
    std::string account = kServiceAccount;  // -u: whose access to the files -t checks
    std::vector<std::string> positional;
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Ok;
    Options options;
    std::string message;  // what went wrong, for ParseOutcome::Error
};

// Options are "-v", "-t", "-c PATH" and "-u USER" (also "--name", "-c=PATH", "-v=true");
// parsing stops at the first argument that is not an option or after "--".
ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultConfigPath);

// The option summary printed on a parse error or a request for help.
std::string Usage(const std::string& program, const std::string& defaultConfigPath);

}  // namespace brindle::execution
