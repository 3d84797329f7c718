#pragma once

#include <source_location>

#include "brindle/internal/webmeeting/dataset.hpp"

namespace brindle::webmeeting {

// Writes the whole registry to the "debug" logger under the reader lock, naming
// the position of the dispatcher that asked for it. The session is not used.
void LoggingData(Dataset& dataset, const SessionPtr& session,
                 std::source_location where = std::source_location::current());

}  // namespace brindle::webmeeting
