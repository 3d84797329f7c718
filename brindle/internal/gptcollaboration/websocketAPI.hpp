#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/pkg/types/error.hpp"
#include "brindle/pkg/types/session.hpp"

// The module's entry points, called by the hub for every connection it owns:
// OnConnect before any message, OnMessage for each text message in order,
// OnDisconnect exactly once after the last one.
namespace brindle::gptcollaboration {

boost::asio::awaitable<void> OnConnect(SessionPtr session);
boost::asio::awaitable<void> OnMessage(Dataset& dataset, SessionPtr session, std::string message);
boost::asio::awaitable<void> OnDisconnect(Dataset& dataset, SessionPtr session);

}  // namespace brindle::gptcollaboration

// The actions a page may send.
namespace brindle::gptcollaboration::websocketAPI {

// What an action answers: the reply map (none for a bare status) and its error.
struct Reply {
    std::optional<nlohmann::json> message;
    Error err;
    bool close = false;  // the connection is closed after the reply (a refused identification)
};

// Runs the named action and sends its reply with "status" "ok" or "ng".
boost::asio::awaitable<void> Action(Dataset& dataset, SessionPtr session, const nlohmann::json& message,
                                    std::string action);

// Identifies the page: the suite confirms that the session belongs to the user,
// then the page is registered under that user.
boost::asio::awaitable<Reply> connect(Dataset& dataset, SessionPtr session, const nlohmann::json& message);

}  // namespace brindle::gptcollaboration::websocketAPI
