#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/gptcollaboration/types.hpp"
#include "brindle/internal/server/helper/http.hpp"
#include "brindle/pkg/types/error.hpp"

namespace brindle::gptcollaboration {

// Registers the module's HTTP routes: POST /gpt-content-send, for the allowed
// addresses only.
void SetUpHttpRouter(helper::Routes& routes, Dataset& dataset);

}  // namespace brindle::gptcollaboration

// The module's outbound requests: the chat-completion service through the
// assistant client, the suite's assistant program through the back-end client.
namespace brindle::gptcollaboration::http {

// Sends the chat request with the key in the header the endpoint's host expects
// and returns the decoded reply object, whatever its status (a refusal carries
// an "error" object). Errors: an unusable endpoint, a transport failure, a body
// that is not a JSON object.
boost::asio::awaitable<Result<nlohmann::json>> AccessToGPT(std::string endpoint, std::string apiKey,
                                                           types::SendParametersForGPTRequest parameters);

// Stores an answer or a failure in the suite as the form of `params` plus the
// token as a parameter name. Returns the suite's decoded reply (null when there
// is none) and an error unless the suite answered 200 with "status" "ok".
boost::asio::awaitable<Result<nlohmann::json>> SaveGPTAnswerToTolvexa(types::SaveParameters params,
                                                                      std::string cgiURL, std::string sessionID,
                                                                      std::string token);

// The save parameters as they travel: `params` with the token added as a name.
types::SaveParameters WithToken(types::SaveParameters params, const std::string& token);

// Asks the suite's assistant program whether the session is live and belongs to
// the user. Anything but a clear yes (including no configured program) is no.
boost::asio::awaitable<bool> ConfirmSession(std::string userID, std::string sessionID);

// The suite's assistant program beside the configured webhook: the text up to and
// including its last "/" followed by "tvxargpt.cgi".
std::string AssistantProgramURL(std::string_view webhookURL);

// Decodes a URL query component ("+" is a blank, %XX a byte); a "%" that starts
// no valid escape is an error naming it.
Result<std::string> QueryUnescape(std::string_view text);

}  // namespace brindle::gptcollaboration::http
