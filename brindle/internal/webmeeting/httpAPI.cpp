#include "brindle/internal/webmeeting/httpAPI.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/webmeeting/notice.hpp"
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
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The operation after the prefix, in lower case, when the header starts with it.
std::optional<std::string> afterPrefix(const std::string& header, std::string_view prefix) {
    if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return lower(header.substr(prefix.size()));
}

bool isPushOperation(const std::string& name) {
    return name == "meeting" || name == "client" || name == "chair" || name == "normal";
}

using Operation = void (*)(Dataset&, const std::string&, const nlohmann::json&);

void spawn(const boost::asio::any_io_executor& executor, Dataset& dataset, Operation operation, std::string name,
           nlohmann::json body) {
    Spawn(executor, [&dataset, operation, name = std::move(name), body = std::move(body)]() -> boost::asio::awaitable<void> {
        operation(dataset, name, body);
        co_return;
    });
}

void removeIfIn(Dataset& dataset, const std::string& clientID, const std::string& connectID) {
    auto it = dataset.Connections.find(clientID);
    if (it != dataset.Connections.end() && it->second.ConnectID == connectID) dataset.Connections.erase(it);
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
    Outbox outbox;
    std::shared_lock lock(dataset.Mutex);
    if (operation == "client") {
        ToClient(dataset, outbox, body, clientID, connectID);
        return;
    }
    const Meeting* meeting = dataset.FindMeeting(connectID);
    if (meeting == nullptr) return;
    if (operation == "chair") {
        ToClients(dataset, outbox, body, meeting->Chair, connectID);
    } else if (operation == "normal") {
        ToClients(dataset, outbox, body, meeting->Normal, connectID);
    } else if (operation == "meeting") {
        ToMeeting(dataset, outbox, body, connectID);
    }
}

void disconnect(Dataset& dataset, const std::string& operation, const nlohmann::json& body) {
    auto [clientID, connectID] = getConnectionID(body);
    std::unique_lock lock(dataset.Mutex);
    if (operation == "client") {
        removeIfIn(dataset, clientID, connectID);
        return;
    }
    auto [id, err] = mapper::GetStringFromMap("connect_id", body);
    if (err) return;
    const Meeting* meeting = dataset.FindMeeting(id);
    if (meeting == nullptr) return;
    for (const auto& c : meeting->Chair) removeIfIn(dataset, c, id);
    for (const auto& c : meeting->Normal) removeIfIn(dataset, c, id);
}

boost::asio::awaitable<helper::HttpResponse> Action(Dataset& dataset, helper::HttpRequest request) {
    std::string header = request.Header(targetHeader).value_or("");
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
