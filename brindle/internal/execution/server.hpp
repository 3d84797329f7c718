#pragma once

#include "brindle/pkg/types/error.hpp"

namespace brindle::execution {

// Builds the server and runs its listener; returns only when listening fails.
Error RunServer();

}  // namespace brindle::execution
