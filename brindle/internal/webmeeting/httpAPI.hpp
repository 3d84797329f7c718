#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/server/helper/http.hpp"
#include "brindle/internal/webmeeting/dataset.hpp"

// The push API that the suite calls on /api: the header "x-zuziv-target" names
// the operation, the body is a JSON object written as a percent-encoded query
// component. The answer is given first; the operation runs in a task of its own.
namespace brindle::webmeeting::httpAPI {

boost::asio::awaitable<helper::HttpResponse> Action(Dataset& dataset, helper::HttpRequest request);

// The decoded body object, or none.
std::optional<nlohmann::json> getMessageJSON(const helper::HttpRequest& request);

// Under the reader lock: "meeting", "chair", "normal" or "client".
void pushMesage(Dataset& dataset, const std::string& operation, const nlohmann::json& body);

// Under the writer lock: "client" or "meeting". Removed connections stay open.
void disconnect(Dataset& dataset, const std::string& operation, const nlohmann::json& body);

// The removal itself, with the writer lock held; the cluster's other nodes run
// it for their own connections.
void disconnectLocked(Dataset& dataset, const std::string& operation, const std::string& clientID,
                      const std::string& connectID);

// The body's "client_id" and "connect_id", empty when absent or not text.
std::pair<std::string, std::string> getConnectionID(const nlohmann::json& body);

}  // namespace brindle::webmeeting::httpAPI
