#pragma once

#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/internal/server/helper/http.hpp"

namespace brindle::webmeeting {

// Registers the module's HTTP routes.
void SetUpHttpRouter(helper::Routes& routes, Dataset& dataset);

}  // namespace brindle::webmeeting
