#include "brindle/internal/webmeeting/http.hpp"

// Placeholder until the module lands: it registers no route yet.
namespace brindle::webmeeting {

void SetUpHttpRouter(helper::Routes&, Dataset&) {}

}  // namespace brindle::webmeeting
