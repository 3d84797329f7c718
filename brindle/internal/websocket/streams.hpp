#pragma once

// The Beast stream types that a WebSocket connection runs over once it is
// upgraded, shared by the HTTP side that hands it over (http/beast.hpp).
#include <exception>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace brindle::integratedServer {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

// "<where> failed: <what>" on stderr, for an exception that escaped a connection's task.
void ReportException(std::string_view where, std::exception_ptr e);

}  // namespace brindle::integratedServer
