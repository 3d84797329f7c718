#pragma once

#include <shared_mutex>

namespace brindle::webmeeting {

// The module's in-memory registry. Its lock guards every field.
struct Dataset {
    std::shared_mutex Mutex;
};

}  // namespace brindle::webmeeting
