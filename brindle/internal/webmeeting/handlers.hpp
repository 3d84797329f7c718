#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/types/error.hpp"

// The handlers behind the signalling actions. Each gives a reply object, to which
// Action adds "result", and an error (empty on success).
namespace brindle::webmeeting {

using Map = nlohmann::json;

// The action name of the on-demand registry dump; it gets no reply.
inline constexpr const char* diagnosticAction = "__dump_registry";

struct HandlerResult {
    wire::Object Reply;
    Error Err;
    bool Close = false;  // the connection is closed after the reply
};

// A reply {"reason":"DATA_INVALID","type":<type>} with the error.
HandlerResult dataInvalid(const std::string& type, Error err = {});


// Dispatches one decoded message by its action and sends the reply.
boost::asio::awaitable<void> Action(Dataset& dataset, const SessionPtr& session, const Map& message,
                                    const std::string& action);

// "connect": authorises the connection through the webhook and registers it.
boost::asio::awaitable<HandlerResult> connect(Dataset& dataset, const SessionPtr& session, const Map& message);

struct AuthResult {
    Map Answer;  // the webhook's answer when the connection is allowed
    HandlerResult Failure;
};
boost::asio::awaitable<AuthResult> auth(const std::string& connectID, const std::string& clientID,
                                        const std::string& userID, const std::string& role,
                                        const std::string& metadata);

// Takes the writer lock itself.
void saveConnection(Dataset& dataset, const SessionPtr& session, const std::string& connectID,
                    const std::string& clientID, const std::string& userID, const std::string& role);

// The WebRTC actions. Each takes the registry lock itself; `executor` runs the
// notice tasks that some of them start.
HandlerResult exchangeWebRTCInfo(Dataset& dataset, const Session& session, const Map& message);
HandlerResult getOfferableClients(Dataset& dataset, const Session& session, const Map& message);
HandlerResult webRTCStarted(Dataset& dataset, const Session& session, const Map& message);
HandlerResult stopWebRTC(Dataset& dataset, const Session& session, const Map& message);
HandlerResult requestVideoQuality(Dataset& dataset, const Session& session, const Map& message,
                                  const boost::asio::any_io_executor& executor);
HandlerResult awaitRequest(Dataset& dataset, const Session& session, const Map& message,
                           const boost::asio::any_io_executor& executor);
HandlerResult awaitResponse(Dataset& dataset, const Session& session, const Map& message);

// The message's "param"."data" object.
Result<Map> getDataObject(const Map& message);

}  // namespace brindle::webmeeting
