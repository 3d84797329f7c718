#pragma once

#include <string>
#include <vector>

namespace brindle::execution {

// The server's command line: options first, then positional arguments.
struct Options {
    bool version = false;
    bool checkOnly = false;  // -t: check the configuration and start nothing
    std::string configPath;
    std::vector<std::string> positional;
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Ok;
    Options options;
    std::string message;  // what went wrong, for ParseOutcome::Error
};

// Options are "-v", "-t" and "-c PATH" (also "--name", "-c=PATH", "-v=true");
// parsing stops at the first argument that is not an option or after "--".
ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultConfigPath);

// The option summary printed on a parse error or a request for help.
std::string Usage(const std::string& program, const std::string& defaultConfigPath);

}  // namespace brindle::execution
