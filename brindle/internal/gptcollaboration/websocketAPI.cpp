#include "brindle/internal/gptcollaboration/websocketAPI.hpp"

// Placeholder entry points until the module lands: connections are accepted and
// their messages ignored.
namespace brindle::gptcollaboration {

boost::asio::awaitable<void> OnConnect(SessionPtr) { co_return; }
boost::asio::awaitable<void> OnMessage(Dataset&, SessionPtr, std::string) { co_return; }
boost::asio::awaitable<void> OnDisconnect(Dataset&, SessionPtr) { co_return; }

}  // namespace brindle::gptcollaboration
