#pragma once

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/server/helper/http.hpp"

namespace brindle::gptcollaboration {

// Registers the module's HTTP routes.
void SetUpHttpRouter(helper::Routes& routes, Dataset& dataset);

}  // namespace brindle::gptcollaboration
