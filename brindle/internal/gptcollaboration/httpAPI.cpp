#include "brindle/internal/gptcollaboration/http.hpp"

// Placeholder until the module lands: it registers no route yet.
namespace brindle::gptcollaboration {

void SetUpHttpRouter(helper::Routes&, Dataset&) {}

}  // namespace brindle::gptcollaboration
