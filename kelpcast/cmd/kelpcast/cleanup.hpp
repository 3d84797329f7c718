#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace kelpcast {

// The arguments of the suite's clean-up command, the command's own path first.
std::vector<std::string> cleanupArguments(const std::string& execPath, const std::string& failedTokensPath);

// Runs the clean-up command when the failed-token file holds anything (this
// run's tokens or an earlier run's) and waits for it.
Error exitFailedTokens(const std::string& execPath, const std::string& failedTokensPath);

}  // namespace kelpcast
