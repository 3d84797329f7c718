/*
 * Turns a request on /api into a push to browsers or a removal from the registry. Action decodes
 * the body, picks the operation from the header and starts it as a separate task, so its answer
 * tells that the request was accepted, not that anybody was reached. The operations take the
 * registry lock themselves, shared for a push and exclusive for a removal. In cluster mode they
 * then publish the same operation to the other nodes while still holding that lock.
 */
#include "brindle/internal/webmeeting/httpAPI.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/webmeeting/notice.hpp"
#include "brindle/internal/webmeeting/shared.hpp"
#include "brindle/internal/webmeeting/task.hpp"
#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting::httpAPI {
namespace {

constexpr std::string_view targetHeader = "x-zuziv-target";

helper::HttpResponse badRequest() {
    helper::HttpResponse r;
    r.status = 400;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "400 BadRequest";
    return r;
}

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can have as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The operation after the prefix, in lower case, when the header starts with it.
std::optional<std::string> afterPrefix(const std::string& header, std::string_view prefix) {
    // The prefix itself is case-sensitive and only the rest is lowered: with "Push", "PushCHAIR"
    // gives "chair", "Push" gives an empty name and "pushMeeting" gives none.
    if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return lower(header.substr(prefix.size()));
}

bool isPushOperation(const std::string& name) {
    return name == "meeting" || name == "client" || name == "chair" || name == "normal";
}

using Operation = void (*)(Dataset&, const std::string&, const nlohmann::json&);

void spawn(const boost::asio::any_io_executor& executor, Dataset& dataset, Operation operation, std::string name,
           nlohmann::json body) {
    // The name and body are moved into the closure because the request is gone by the time the
    // task runs; the dataset is held by reference and must outlive the task. The captures live in
    // the closure, not in the coroutine frame, so the closure has to stay alive until the
    // coroutine ends.
    Spawn(executor, [&dataset, operation, name = std::move(name), body = std::move(body)]() -> boost::asio::awaitable<void> {
        operation(dataset, name, body);
        co_return;
    });
}

// A connection here leaves the registry; in cluster mode a member of another
// node in the meeting is marked removed, so that nothing is relayed to it.
void removeIfIn(Dataset& dataset, Meeting* meeting, const std::string& clientID, const std::string& connectID) {
    auto it = dataset.Connections.find(clientID);
    // Both ids must match: a client id paired with another meeting's connect id removes nothing.
    if (it != dataset.Connections.end() && it->second.ConnectID == connectID) dataset.Connections.erase(it);
    if (meeting != nullptr && meeting->Cluster.RemoteNode.contains(clientID)) meeting->Cluster.Removed.insert(clientID);
}

}  // namespace

std::optional<nlohmann::json> getMessageJSON(const helper::HttpRequest& request) {
    auto [body, err] = common::ReadBodyForString(request);
    if (err) return std::nullopt;
    // An undecodable body leaves an empty text, which is no JSON object either.
    auto [decoded, decodeErr] = wire::QueryUnescape(body);
    auto [object, parseErr] = wire::DecodeObject(decodeErr ? std::string() : decoded);
    if (parseErr) return std::nullopt;
    return std::move(object);  // a structured binding is not moved on return by itself
}

std::pair<std::string, std::string> getConnectionID(const nlohmann::json& body) {
    return {mapper::GetStringFromMap("client_id", body).value, mapper::GetStringFromMap("connect_id", body).value};
}

void pushMesage(Dataset& dataset, const std::string& operation, const nlohmann::json& body) {
    auto [clientID, connectID] = getConnectionID(body);
    // Declared before the lock and therefore destroyed after it, when the registry is already
    // unlocked.
    Outbox outbox;
    std::shared_lock lock(dataset.Mutex);
    ToOperation(dataset, outbox, body, operation, clientID, connectID);
    if (dataset.Shared) dataset.Shared->PublishPushLocked(connectID, operation, clientID, body);
}

void disconnectLocked(Dataset& dataset, const std::string& operation, const std::string& clientID,
                      const std::string& connectID) {
    Meeting* meeting = dataset.FindMeeting(connectID);
    if (operation == "client") {
        removeIfIn(dataset, meeting, clientID, connectID);
        return;
    }
    // Without a meeting record there is no member list to go through, so nothing is removed.
    if (meeting == nullptr) return;
    // Removal leaves Chair and Normal as they are, which keeps these loops valid; members stay
    // listed until their connections close.
    for (const auto& c : meeting->Chair) removeIfIn(dataset, meeting, c, connectID);
    for (const auto& c : meeting->Normal) removeIfIn(dataset, meeting, c, connectID);
}

void disconnect(Dataset& dataset, const std::string& operation, const nlohmann::json& body) {
    auto [clientID, connectID] = getConnectionID(body);
    // The whole meeting's removal needs a connect id given as text.
    if (operation != "client" && mapper::GetStringFromMap("connect_id", body).err) return;
    std::unique_lock lock(dataset.Mutex);
    disconnectLocked(dataset, operation, clientID, connectID);
    // Published even when nothing was removed here, since the client may be connected to another
    // node.
    if (dataset.Shared) dataset.Shared->PublishRemovalLocked(connectID, operation, clientID);
}

boost::asio::awaitable<helper::HttpResponse> Action(Dataset& dataset, helper::HttpRequest request) {
    std::string header = request.Header(targetHeader).value_or("");
    // The body is checked before the target, so an unreadable body gets the JSON error even when
    // the operation is unknown too.
    auto body = getMessageJSON(request);
    if (!body) co_return helper::JSONResponse(400, R"({"Message":"Could not parse body"})");

    auto executor = co_await boost::asio::this_coro::executor;
    if (auto name = afterPrefix(header, "Push")) {
        if (!isPushOperation(*name)) {
            logger::Printf("error", "Unknown API: [Push{}]", *name);
            co_return badRequest();
        }
        spawn(executor, dataset, pushMesage, *name, std::move(*body));
    } else if (auto rest = afterPrefix(header, "Disconnect")) {
        // A bare "Disconnect" means one client and "DisconnectMeeting" the whole meeting;
        // "DisconnectClient" is refused, as the client form has no suffix.
        if (!rest->empty() && *rest != "meeting") {
            logger::Printf("error", "Unknown API: [Disconnect{}]", *rest);
            co_return badRequest();
        }
        spawn(executor, dataset, disconnect, rest->empty() ? "client" : "meeting", std::move(*body));
    } else {
        logger::Printf("error", "API: [{}]", header);
        co_return badRequest();
    }
    co_return helper::JSONResponse(200, R"({"result":"ok"})");
}

}  // namespace brindle::webmeeting::httpAPI
