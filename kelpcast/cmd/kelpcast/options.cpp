#include "options.hpp"

#include <string_view>

#include <fmt/format.h>

#include "fcmClient.hpp"

namespace kelpcast {
namespace {

std::string* field(Options& o, std::string_view name) {
    if (name == "f") return &o.tokenFile;
    if (name == "l") return &o.logFile;
    if (name == "failedTokens") return &o.failedTokensFile;
    if (name == "failedExec") return &o.failedExec;
    return nullptr;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the list
        if (arg == "--") break;
        // Both "-name" and "--name" name an option.
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        std::string* target = field(o, name);
        if (target == nullptr) return {std::nullopt, fmt::format("unknown option: {}", arg)};
        if (!value) {
            if (i + 1 >= args.size()) return {std::nullopt, fmt::format("option needs a value: {}", arg)};
            value = args[++i];
        }
        *target = std::string(*value);
    }
    return {o, {}};
}

std::string usageText(const std::string& problem) {
    return fmt::format(
        "{}\n"
        "usage: kelpcast -f <token file> -l <log file> -failedTokens <failed-token file> "
        "-failedExec <clean-up command>\n"
        "environment:\n"
        "  GOOGLE_APPLICATION_CREDENTIALS  the service-account key file\n"
        "  KELPCAST_BATCHES_IN_FLIGHT      batches of 100 tokens sent at once, 1 to {} (default 1)\n"
        "  KELPCAST_RETRY_SECONDS          the run's retry budget in seconds (default 60)\n"
        "  KELPCAST_VALIDATE_ONLY          1: FCM checks the messages and delivers nothing\n"
        "  KELPCAST_REPORT                 a regular file to append the run's report to\n"
        "  KELPCAST_FCM_ENDPOINT, KELPCAST_CA_FILE, HTTPS_PROXY: see the README\n",
        problem, kMaxBatchesInFlight);
}

}  // namespace kelpcast
