#pragma once

// Internal to the listener, the HTTP exchange and the WebSocket connection: the
// Beast types they share. Nothing outside this folder includes it; the stream types are websocket/streams.hpp.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brindle/internal/http/admission.hpp"
#include "brindle/internal/hub/hub.hpp"
#include "brindle/internal/http/router.hpp"
#include "brindle/internal/websocket/streams.hpp"

namespace brindle::integratedServer {

// Takes the stream over and, in a task of its own on the stream's executor,
// upgrades the request and runs the connection until it ends (OnConnect, the
// messages, OnDisconnect). `ended`, when set, then gets the status for the access log.
// `ticket` (none on the monitoring port) is the connection's share of the limits,
// kept as long as the connection and told when its identification wait ends.
template <class Stream>
void StartWebSocket(Stream&& stream, Request request, const UpgradeRoute& route, Hub& hub, std::string remoteAddr,
                    std::function<void(int status)> ended, std::shared_ptr<ConnectionTicket> ticket);

// Serves HTTP requests on one accepted connection until it closes; `ticket` as above.
template <class Stream>
boost::asio::awaitable<void> ServeHttp(Stream stream, Router& router, Hub& hub, boost::asio::ip::tcp::endpoint peer,
                                       std::shared_ptr<ConnectionTicket> ticket);

// "host:port", "[v6]:port"; IPv4-mapped addresses as IPv4.
std::string FormatPeer(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace brindle::integratedServer
