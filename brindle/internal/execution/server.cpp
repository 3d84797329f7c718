#include "brindle/internal/execution/server.hpp"

#include "brindle/internal/integratedServer/integratedServer.hpp"

namespace brindle::execution {

Error RunServer() {
    auto server = integratedServer::New();
    return server->Run();
}

}  // namespace brindle::execution
