#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/pkg/mapper/mapper.hpp"
#include "brindle/pkg/types/error.hpp"

// Requests to the suite's document-sharing program (vodeCGIURL).
namespace brindle::smartviewer {

// Query parameters: names with lists of values, encoded in ascending name order.
using Params = httpClient::Values;

// Asks the web application one command. The answer object comes back also with
// an error, holding whatever was read.
boost::asio::awaitable<Result<mapper::Map>> GetFromCGI(std::string_view cmd, const std::string& sessionId,
                                                       const std::string& token, Params params = {});

// GET <vodeCGIURL>?<query> with "cmd" and the token (as a parameter name, value
// "1") added to the parameters, and the cookie qzvSid carrying the session ID.
Result<httpClient::Request> createRequest(std::string_view method, std::string_view cmd,
                                          const std::string& sessionId, const std::string& token, Params& params);

// Sends the request; only a 200 whose JSON object has "status" "ok" succeeds.
boost::asio::awaitable<Result<mapper::Map>> request(httpClient::Request req);

// The parameters as the logs show them, the token's name and the credentials as "***".
std::string FormatParams(const Params& params, const std::string& sessionId, const std::string& token);

}  // namespace brindle::smartviewer
