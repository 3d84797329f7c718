#pragma once

#include "brindle/pkg/types/error.hpp"

namespace brindle::execution {

// Builds the server and runs its listener; returns only when listening fails.
Error RunServer();

// What SIGHUP does: the listener takes its TLS certificate and key from their
// files again (new connections use them; a set that does not load leaves the old
// one, and the error log says why). The process goes on in every case.
void OnHangUp();

}  // namespace brindle::execution
