#pragma once

#include <shared_mutex>

namespace brindle::smartviewer {

// The module's in-memory registry. Its lock guards every field.
struct Dataset {
    std::shared_mutex Mutex;
};

}  // namespace brindle::smartviewer
