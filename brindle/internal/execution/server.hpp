#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brindle/internal/hub/hub.hpp"
#include "brindle/pkg/types/error.hpp"

namespace brindle::execution {

// Builds the server and runs its listener; returns only when listening fails.
// The general log says how many io threads serve it, and why.
Error RunServer();

// What SIGHUP does: the listener takes its TLS certificate and key from their
// files again (new connections use them; a set that does not load leaves the old
// one, and the error log says why). The process goes on in every case.
void OnHangUp();

// The settings of the process itself, 0 by default:
// - shutdownGraceSeconds: how long a stop may wait for the connections to close
//   and the accepted assistant relays to finish; 0 stops at once;
// - ioThreads: how many io threads serve the connections; 0 chooses from the
//   CPUs that the process may use.
// - the connection limits of the main port (maxConnections, descriptorReserve,
//   maxUnidentifiedPerAddress, maxHandshakes, maxHandshakesPerAddress): see
//   integratedServer::HubSettings, whose defaults they keep unless set;
// - wsMessagesPerSecond: each WebSocket client's message budget
//   (HubSettings::messagesPerSecond), 1000 unless set; 0: no budget.
struct ProcessSettings {
    int64_t shutdownGraceSeconds = 0;
    int64_t ioThreads = 0;
    integratedServer::HubSettings hub;
};
// Reads them from the configuration store. A value that is not a whole number of
// 0 or more keeps its default and is added to `problems` (key and error; also
// written to the "error" logger).
ProcessSettings ReadProcessSettings(std::vector<std::pair<std::string, Error>>& problems);
// Set once at start-up, before the server runs.
void UseProcessSettings(const ProcessSettings& settings);

// What SIGINT and SIGTERM do before the process ends. With a grace of 0, or
// while the server is still starting, nothing: the process ends at once, open
// connections are dropped. Otherwise a graceful stop: the port closes, every
// WebSocket connection gets a close frame with 1001 (going away), and the call
// returns when they have closed and the accepted assistant relays are done, or
// when the grace has passed. The general log says when it begins and ends.
void OnStop();

// True once OnStop has been called: the signal thread is ending the process.
bool Stopping();

}  // namespace brindle::execution
