#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/server/helper/http.hpp"
#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/pkg/types/error.hpp"

namespace brindle::webmeeting {

// Registers GET and POST /api behind the address guard.
void SetUpHttpRouter(helper::Routes& routes, Dataset& dataset);

// POSTs the request object as JSON to the suite's webhook (nodeWebhookURL) and
// gives the answer object of a 200 reply. Never call it with the registry lock held.
boost::asio::awaitable<Result<nlohmann::json>> AccessToWebhook(nlohmann::json request);

}  // namespace brindle::webmeeting
