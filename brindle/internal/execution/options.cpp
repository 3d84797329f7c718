/*
 * Turns the argument list into Options, or into a help or error outcome, and builds the usage
 * text. Parsing goes left to right and stops at the first argument that is no option; the rest
 * become positional. Nothing is printed here: the caller acts on the outcome.
 */
#include "brindle/internal/execution/options.hpp"

#include <fmt/format.h>

namespace brindle::execution {
namespace {

// Accepts just these spellings, so "yes" or "tRUE" fails. On failure `out` keeps its value.
bool parseBool(const std::string& v, bool& out) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        out = true;
        return true;
    }
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultConfigPath) {
    ParseResult r;
    r.options.configPath = defaultConfigPath;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument or a lone "-" is too short to be an option and so starts the
        // positional arguments.
        if (a.size() < 2 || a[0] != '-') break;
        if (a == "--") {
            ++i;
            break;
        }
        // "-v" and "--v" both give "v"; "---v" leaves "-v", which the next test refuses.
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return {ParseOutcome::Error, {}, fmt::format("bad flag syntax: {}", a)};
        }
        std::string value;
        bool hasValue = false;
        // Splits at the first "=", so "-c=/a=b" gives the path "/a=b". "-c=" counts as having a
        // value, an empty one, and does not take the next argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        // Returns at once, so faults in later arguments go unreported.
        if (name == "h" || name == "help") return {ParseOutcome::Help, {}, {}};
        if (name == "v") {
            if (hasValue && !parseBool(value, r.options.version)) {
                return {ParseOutcome::Error, {}, fmt::format("invalid boolean value \"{}\" for -v", value)};
            }
            if (!hasValue) r.options.version = true;
        } else if (name == "t") {
            if (hasValue && !parseBool(value, r.options.checkOnly)) {
                return {ParseOutcome::Error, {}, fmt::format("invalid boolean value \"{}\" for -t", value)};
            }
            if (!hasValue) r.options.checkOnly = true;
        } else if (name == "c" || name == "u") {
            if (!hasValue) {
                if (i + 1 >= args.size()) return {ParseOutcome::Error, {}, "flag needs an argument: -" + name};
                // Takes the next argument whatever it looks like: "-c -v" makes "-v" the path.
                value = args[++i];
            }
            (name == "c" ? r.options.configPath : r.options.account) = value;
        } else {
            return {ParseOutcome::Error, {}, fmt::format("flag provided but not defined: -{}", name)};
        }
    }
    // Here `i` is the first argument not consumed, or args.size(), which gives an empty list.
    r.options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return r;
}

std::string Usage(const std::string& program, const std::string& defaultConfigPath) {
    return fmt::format(
        "Usage of {}:\n"
        "  -c string\n"
        "    \tPath to the configuration file (default \"{}\")\n"
        "  -t\tCheck the configuration and exit (0 when sound, 1 otherwise)\n"
        "  -u string\n"
        "    \tThe account whose access to the files -t checks (default \"{}\")\n"
        "  -v\tVersion\n"
        "Arguments:\n"
        "  debug\tAlso write the debug log debug.log\n"
        "Service control (the first argument):\n"
        "  install [SUFFIX]\tRegister the service \"tvxaws\" (or \"tvxaws-SUFFIX\")\n"
        "  uninstall [SUFFIX]\tRemove that registration\n"
        "  start, stop, restart\tStart, stop or restart the service \"tvxaws\"\n",
        program, defaultConfigPath, kServiceAccount);
}

}  // namespace brindle::execution
