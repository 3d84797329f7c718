#pragma once

#include "brindle/pkg/types/error.hpp"

namespace brindle::webmeeting::iceserverConfig {

// Loads iceservers.conf beside the configuration file, or the defaults.
Error Load();

}  // namespace brindle::webmeeting::iceserverConfig
