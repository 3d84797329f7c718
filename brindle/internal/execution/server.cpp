#include "brindle/internal/execution/server.hpp"

namespace brindle::execution {

// The server assembly is not part of the build yet: start-up ends after Init,
// as it does when the server cannot run.
Error RunServer() { return {}; }

}  // namespace brindle::execution
