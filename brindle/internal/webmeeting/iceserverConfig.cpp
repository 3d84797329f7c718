#include "brindle/internal/webmeeting/iceserverConfig.hpp"

// Placeholder until the module lands.
namespace brindle::webmeeting::iceserverConfig {

Error Load() { return {}; }

}  // namespace brindle::webmeeting::iceserverConfig
