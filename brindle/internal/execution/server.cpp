#include "brindle/internal/execution/server.hpp"

#include <atomic>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::execution {
namespace {

// The server being run, for the signal thread. Never destroyed: the process ends
// right after Run returns, and a reload that races with that end still finds it whole.
std::atomic<integratedServer::IntegratedServer*> running{nullptr};

}  // namespace

Error RunServer() {
    auto* server = integratedServer::New().release();
    running = server;
    return server->Run();
}

void OnHangUp() {
    logger::Output("info", "SIGHUP received: reloading the TLS certificate and key");
    auto* server = running.load();
    if (server == nullptr) {
        logger::Output("error", "TLS not reloaded: the server is still starting");
        return;
    }
    if (Error err = server->ReloadTLS()) {
        logger::Printf("error", "TLS not reloaded, the certificate in use stays: {}", err.Text());
        return;
    }
    // The back-end client presents the same certificate and trusts nodeSSLCa.
    if (Error err = httpClient::ReloadBackEndTLS()) {
        logger::Printf("error", "TLS of the back-end client not reloaded, the one in use stays: {}", err.Text());
    }
    logger::Output("info", "TLS certificate and key reloaded: new connections use them");
}

}  // namespace brindle::execution
