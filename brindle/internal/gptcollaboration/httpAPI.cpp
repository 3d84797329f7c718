#include "brindle/internal/gptcollaboration/httpAPI.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/mask.hpp"
#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/gptcollaboration/notice.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/server/helper/ngResponse.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration {

void SetUpHttpRouter(helper::Routes& routes, Dataset& dataset) {
    // Only the suite's programs may make the server call endpoints with keys they supply.
    routes.Handle(
        "POST", "/gpt-content-send",
        [&dataset](helper::HttpRequest request) { return httpAPI::OnReceiveRequestToGPT(dataset, std::move(request)); },
        /*guarded=*/true);
}

}  // namespace brindle::gptcollaboration

namespace brindle::gptcollaboration::httpAPI {
namespace {

using json = nlohmann::json;
using types::kMasked;

constexpr std::string_view kNoAnswer = "no answer in the response from ChatGPT";

helper::HttpResponse jsonReply(int status, const json& body) {
    return helper::JSONResponse(status, mapper::Marshal(body));
}

types::SaveParameters saveParameters(std::string content, bool failure) {
    return {{"cmd", "gptcontentsend"},
            {"my_content", "off"},
            {"content", std::move(content)},
            {"failure", failure ? "on" : "off"}};
}

// The conversation as the service expects it: the latest message first.
types::SendParametersForGPTRequest chatRequest(const types::ReceivedDetailParameterForRequestGPT& data) {
    types::SendParametersForGPTRequest out{.Model = data.Model, .Messages = {}};
    out.Messages.reserve(data.Messages.size());
    for (auto it = data.Messages.rbegin(); it != data.Messages.rend(); ++it) {
        out.Messages.push_back({.Role = it->From, .Content = it->Content});
    }
    return out;
}

// The failure text stored as the user's answer names the endpoint without the
// user info and query that may carry a password or a key.
std::string storedFailure(std::string text, const std::string& endpoint) {
    if (endpoint.empty()) return text;
    const std::string shown = httpClient::RedactedURL(endpoint);
    for (size_t at = text.find(endpoint); at != std::string::npos; at = text.find(endpoint, at + shown.size())) {
        text.replace(at, endpoint.size(), shown);
    }
    return text;
}

// A decoded reply as the log lines show it; none prints as an empty map.
std::string describeReply(const json& reply) {
    return reply.is_null() ? "map[]" : types::Describe(reply, types::Credentials());
}

// The chat reply turned into what is stored, or none when it does not fit the record.
std::optional<types::SaveParameters> answerParameters(const json& reply, const std::source_location& where) {
    if (logger::GetWriter("debug") != nullptr) {
        logger::PrintWithCallStack("debug", fmt::format("response from ChatGPT. response: [{}]", describeReply(reply)),
                                   where);
    }
    auto [response, err] = types::DecodeResponse(reply);
    if (err) {
        logger::Printf("error", "failed to convert from map to struct. error: [{}] response: [{}]", err,
                       types::Credentials().MaskText(mapper::Marshal(reply)));
        return std::nullopt;
    }
    if (response.ErrorInfo) {
        logger::Printf("error", "error response from ChatGPT. error:[{}]", types::Describe(*response.ErrorInfo));
    }
    return createCGIRequestParametersFromGPT(response);
}

// The relay of an accepted request; `ticket` counts it among the relays under way until it is done.
boost::asio::awaitable<void> relay(Dataset& dataset, types::ReceivedParameterForRequestGPT parameters,
                                   [[maybe_unused]] common::InFlight::Ticket ticket) {
    co_await requestToGPT(dataset, std::move(parameters));
}

}  // namespace

boost::asio::awaitable<helper::HttpResponse> OnReceiveRequestToGPT(Dataset& dataset, helper::HttpRequest request) {
    // The body carries the session, the token and the access key: it is logged as "***" whole.
    auto [body, readErr] = common::ReadBodyForString(request);
    if (readErr) {
        co_return jsonReply(400, helper::CreateNGResponseWithLog(readErr, std::nullopt, "error",
                                                                 "failed to read request body. error:[{}]", readErr));
    }
    auto [decoded, unescapeErr] = http::QueryUnescape(body);
    if (unescapeErr) {
        co_return jsonReply(400, helper::CreateNGResponseWithLog(unescapeErr, std::nullopt, "error",
                                                                 "failed to unescape. error:[{}] request_body:[{}]",
                                                                 unescapeErr, kMasked));
    }
    auto [document, parseErr] = mapper::Unmarshal(decoded);
    Result<types::ReceivedParameterForRequestGPT> record;
    if (parseErr) {
        record.err = parseErr;
    } else {
        record = types::DecodeRequest(document);
    }
    if (record.err) {
        co_return jsonReply(400, helper::CreateNGResponseWithLog(record.err, std::nullopt, "error",
                                                                 "bat request error:[{}] request_body:[{}]",
                                                                 record.err, kMasked));
    }

    // The relay runs beside the handler and starts only after the handler has
    // answered, so the suite's program never waits for the chat service.
    // It counts as accepted from here until it is done.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(executor, [&dataset, executor, parameters = std::move(record.value),
                                 ticket = dataset.Relays.Begin()]() mutable {
        boost::asio::co_spawn(executor, relay(dataset, std::move(parameters), std::move(ticket)),
                              boost::asio::detached);
    });
    co_return jsonReply(200, json{{"status", "ok"}});
}

boost::asio::awaitable<void> requestToGPT(Dataset& dataset, types::ReceivedParameterForRequestGPT parameters,
                                          std::source_location where) {
    const auto& data = parameters.Data;
    const auto chat = chatRequest(data);

    auto [reply, err] = co_await http::AccessToGPT(data.GPTURL, data.APIKey, chat);
    types::SaveParameters save;
    if (err) {
        logger::Printf("error", "failed to request ChatGPT. err: [{}] url: [{}] api_key: [{}] parameters: [{}]", err,
                       httpClient::RedactedURL(data.GPTURL), kMasked, types::Describe(chat));
        save = saveParameters(storedFailure(err.Text(), data.GPTURL), /*failure=*/true);
    } else {
        auto answer = answerParameters(reply, where);
        if (!answer) co_return;
        save = std::move(*answer);
    }

    const std::string cgiURL = getURLToCGIModuleForGPT(data.ReplyURL);
    auto [saved, saveErr] = co_await http::SaveGPTAnswerToTolvexa(save, cgiURL, data.Session, data.Token);
    if (saveErr) {
        logger::Printf("error",
                       "failed request to save response from ChatGPT in Tolvexa. cgi_response:[{}] url: [{}] "
                       "sessionID: [{}] token: [{}] request_parameter: [{}] response_from_GPT: [{}]",
                       describeReply(saved), common::AnyCredentials().MaskText(cgiURL), kMasked, kMasked,
                       types::Describe(http::WithToken(save, data.Token), data.Token), describeReply(reply));
        co_return;
    }

    // Every page of the user hears of it; with no page open nothing happens.
    json message = {{"action", "completed_answer_from_gpt"},
                    {"status", mapper::GetStringFromMap("status", saved).value},
                    {"id", mapper::GetStringFromMap("id", saved).value}};
    notice::ToUser(dataset, data.Session, message);
}

types::SaveParameters createCGIRequestParametersFromGPT(const types::ResponseFromGPT& response) {
    if (response.ErrorInfo) return saveParameters(response.ErrorInfo->Message, /*failure=*/true);
    if (response.AnswerList.empty()) {
        logger::Printf("error", "{}. id: [{}]", kNoAnswer, response.Id);
        return saveParameters(std::string(kNoAnswer), /*failure=*/true);
    }
    return saveParameters(response.AnswerList.front().Message.Content, /*failure=*/false);
}

std::string getURLToCGIModuleForGPT(const std::string& replyURL) {
    const std::string& webhook = config::Get("nodeWebhookURL");
    if (webhook.empty()) return replyURL;
    return http::AssistantProgramURL(webhook);
}

}  // namespace brindle::gptcollaboration::httpAPI
