#pragma once

#include <source_location>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/gptcollaboration/types.hpp"
#include "brindle/internal/server/helper/http.hpp"

// The relay of a user's conversation: the suite posts it, the chat-completion
// service answers, the answer is stored in the suite and the user's pages are told.
namespace brindle::gptcollaboration::httpAPI {

// POST /gpt-content-send. Answers 200 as soon as the body decodes into the
// request record and leaves the relay to a task of its own; 400 otherwise.
boost::asio::awaitable<helper::HttpResponse> OnReceiveRequestToGPT(Dataset& dataset, helper::HttpRequest request);

// One relay, from the chat request to the notice. `where` names the code that
// started it in the debug log.
boost::asio::awaitable<void> requestToGPT(Dataset& dataset, types::ReceivedParameterForRequestGPT parameters,
                                          std::source_location where = std::source_location::current());

// The save parameters of a chat reply: its error, its first answer, or the
// failure "no answer in the response from ChatGPT".
types::SaveParameters createCGIRequestParametersFromGPT(const types::ResponseFromGPT& response);

// The suite's assistant program: beside nodeWebhookURL, or the request's own
// address when none is configured.
std::string getURLToCGIModuleForGPT(const std::string& replyURL);

}  // namespace brindle::gptcollaboration::httpAPI
