#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/pkg/types/session.hpp"

// The module's entry points, called by the hub for every connection it owns:
// OnConnect before any message, OnMessage for each text message in order,
// OnDisconnect exactly once after the last one.
namespace brindle::webmeeting {

boost::asio::awaitable<void> OnConnect(SessionPtr session);
boost::asio::awaitable<void> OnMessage(Dataset& dataset, SessionPtr session, std::string message);
boost::asio::awaitable<void> OnDisconnect(Dataset& dataset, SessionPtr session);

}  // namespace brindle::webmeeting
