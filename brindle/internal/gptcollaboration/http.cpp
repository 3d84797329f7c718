/*
 * Turns relay data into outbound HTTP requests and the answers back into results. A chat request
 * goes out through the assistant client; a save and a session check go to the suite's program
 * through the back-end client. Each of the three builds its request, refuses a URL with control
 * bytes or a scheme other than http and https before anything is sent, then awaits the client and
 * decodes the body as a JSON object. They share no state and report failures as values: an error
 * for the first two, a plain no for the check.
 */
#include "brindle/internal/gptcollaboration/http.hpp"

#include <fmt/format.h>

#include "brindle/internal/common/mask.hpp"
#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/httpClient/url.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration::http {
namespace {

using json = nlohmann::json;
using types::kMasked;

// Resource endpoints of the Azure OpenAI service carry this in their host name.
constexpr std::string_view kAzureOpenAIDomain = "openai.azure.com";

// A URL that no request can be built from.
Error malformedURL(std::string_view url) {
    // Bytes are read as unsigned char: with a signed char, every byte from 0x80 up would be
    // negative, fall below 0x20 and be refused. A newline (0x0a) and DEL (0x7f) are refused; a
    // space (0x20) passes here.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
    }
    return {};
}

// A URL that the clients must not be sent to: only http and https reach the
// peers, never a local file or another protocol of the transfer library.
Error unsupportedURL(std::string_view url) {
    // A bad host or port is no question of the scheme: say what is wrong.
    if (!httpClient::Parses(url)) return Error("malformed URL: its host or port cannot be read");
    httpClient::Origin parts = httpClient::OriginOf(url);
    if (parts.scheme != "http" && parts.scheme != "https") {
        return Error(fmt::format("unsupported protocol scheme \"{}\"", parts.scheme));
    }
    if (parts.host.empty()) return Error("http: no Host in request URL");
    return {};
}

std::string encodeForm(const types::SaveParameters& params) {
    httpClient::Values form;
    // Each name gets a one-element list, so a parameter is sent once and the token added by
    // WithToken travels as "<token>=1".
    for (const auto& [key, value] : params) form[key] = {value};
    return httpClient::EncodeValues(form);
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) { return httpClient::QueryUnescape(text); }

std::string AssistantProgramURL(std::string_view webhookURL) {
    auto slash = webhookURL.rfind('/');
    // The slash itself is kept: "/dir/webhook.cgi" gives "/dir/" and then "/dir/tvxargpt.cgi".
    // Without a slash the directory is empty and the bare program name is returned.
    std::string_view directory = slash == std::string_view::npos ? "" : webhookURL.substr(0, slash + 1);
    return std::string(directory) + "tvxargpt.cgi";
}

types::SaveParameters WithToken(types::SaveParameters params, const std::string& token) {
    // The token is the name and "1" its value. An entry already under that name is overwritten, so
    // adding the same token twice changes nothing.
    params[token] = "1";
    return params;
}

// The arguments are taken by value because the coroutine still reads them for its log lines after
// it has been suspended; references to a caller's temporaries could dangle by then.
boost::asio::awaitable<Result<json>> AccessToGPT(std::string endpoint, std::string apiKey,
                                                 types::SendParametersForGPTRequest parameters) {
    std::string body = types::EncodeRequest(parameters);
    if (auto err = malformedURL(endpoint)) {
        logger::Printf("error", "failed to generate context for http request. error: [{}] endpoint: [{}] parameters: [{}]",
                       err, httpClient::RedactedURL(endpoint), types::Describe(parameters));
        co_return Result<json>{{}, err};
    }
    // The body is copied into the request, not moved: the request is given away below, while the
    // failure lines still print the body.
    httpClient::Request request{.method = "POST", .url = endpoint, .headers = {}, .body = body};
    request.headers.emplace_back("Content-Type", "application/json");
    // The host alone is searched, so the domain name in a path or query does not switch the
    // header. The key goes into one of the two headers, never both.
    if (httpClient::OriginOf(endpoint).host.find(kAzureOpenAIDomain) != std::string::npos) {
        request.headers.emplace_back("api-key", apiKey);
    } else {
        request.headers.emplace_back("Authorization", "Bearer " + apiKey);
    }

    Result<httpClient::Response> sent;
    // A refused URL is put into the same result as a transport failure, so one branch below logs
    // and returns both.
    if (auto err = unsupportedURL(endpoint)) {
        sent.err = err;
    } else {
        sent = co_await httpClient::SendToGPT(std::move(request));
    }
    if (sent.err) {
        logger::Printf("error", "failed request to ChatGPT. error: [{}] url: [{}] api_key: [{}] parameters: [{}]",
                       sent.err, httpClient::RedactedURL(endpoint), kMasked, body);
        co_return Result<json>{{}, sent.err};
    }
    const auto& response = sent.value;
    if (response.status != 200) {
        // A refusal is decoded like an answer: its "error" object is what gets stored.
        logger::Printf("error", "api error. status_code: [{}] url: [{}] api_key: [{}] parameters: [{}]",
                       response.status, httpClient::RedactedURL(endpoint), kMasked, body);
    }
    // This runs for other statuses as well. A 429 whose body is a JSON object thus comes back
    // without an error, and the caller finds the refusal in its "error" member; a 429 with an HTML
    // body ends as a decoding error.
    auto [reply, err] = types::DecodeObject(response.body);
    if (err) {
        logger::Printf("error", "failed to parse response body. response_body:[{}]", response.body);
        co_return Result<json>{{}, err};
    }
    co_return Result<json>{std::move(reply), {}};
}

boost::asio::awaitable<Result<json>> SaveGPTAnswerToTolvexa(types::SaveParameters params, std::string cgiURL,
                                                            std::string sessionID, std::string token) {
    // The token must be in the map before both uses below: the log text, for which Describe is
    // told the token, and the form, which carries it in clear.
    params = WithToken(std::move(params), token);
    const std::string printed = types::Describe(params, token);
    if (auto err = malformedURL(cgiURL)) {
        logger::Printf("error", "failed to create request context. error: [{}] url: [{}] params:[{}]", err,
                       httpClient::RedactedURL(cgiURL), printed);
        co_return Result<json>{{}, err};
    }
    httpClient::Request request{.method = "POST", .url = cgiURL, .headers = {}, .body = encodeForm(params)};
    request.headers.emplace_back("Cookie", httpClient::SessionCookie(sessionID));

    Result<httpClient::Response> sent;
    if (auto err = unsupportedURL(cgiURL)) {
        sent.err = err;
    } else {
        sent = co_await httpClient::Do(std::move(request));
    }
    if (sent.err) {
        logger::Printf("error", "failed to request Tolvexa. error: [{}] url: [{}] session_id: [{}] token:[{}] params:[{}] ",
                       sent.err, httpClient::RedactedURL(cgiURL), kMasked, kMasked, printed);
        co_return Result<json>{{}, sent.err};
    }
    const auto& response = sent.value;
    // Unlike a chat reply, a save that is not answered with 200 ends here with its body undecoded,
    // and the error text holds just the status code.
    if (response.status != 200) {
        logger::Printf("error", "request error. status_code: [{}] url: [{}] session_id: [{}] token:[{}] params:[{}]",
                       response.status, httpClient::RedactedURL(cgiURL), kMasked, kMasked, printed);
        co_return Result<json>{{}, Error(fmt::format("status code: [{}]", response.status))};
    }
    auto [reply, err] = types::DecodeObject(response.body);
    if (err) {
        logger::Printf("error", "faiedl to parse response body data:[{}]", response.body);
        co_return Result<json>{{}, err};
    }
    auto status = mapper::GetStringFromMap("status", reply);
    if (status.err) logger::Printf("error", "no status field in the response. error: [{}]", status.err);
    // A missing "status" is only logged above; it then fails this comparison and leaves through
    // the error return like "ng" does.
    if (status.value == "ok") co_return Result<json>{std::move(reply), {}};
    // The reply goes back beside the error so that the caller can log it; the error text is the
    // whole body as received.
    co_return Result<json>{std::move(reply), Error(response.body)};
}

boost::asio::awaitable<bool> ConfirmSession(std::string userID, std::string sessionID) {
    // The reference into the configuration is used only before the first co_await, so a setting
    // changed while the request is under way does not matter.
    const std::string& webhook = config::Get("nodeWebhookURL");
    if (webhook.empty()) co_return false;
    auto request = httpClient::NewGetRequest(AssistantProgramURL(webhook), {{"cmd", {"gptsessioncheck"}}}, sessionID);
    // The URL is copied because the request is moved into the client and the failure line needs it
    // afterwards.
    const std::string url = request.url;
    if (malformedURL(url) || unsupportedURL(url)) co_return false;
    auto [response, err] = co_await httpClient::Do(std::move(request));
    if (err) {
        // The configured webhook URL may carry a credential in its query.
        logger::Printf("error", "failed to confirm the session with Tolvexa. error: [{}] url: [{}] session_id: [{}]",
                       err, common::AnyCredentials().MaskText(url), kMasked);
        co_return false;
    }
    auto [reply, bad] = httpClient::DecodeObjectAnswer(response);
    if (bad) co_return false;
    auto status = mapper::GetStringFromMap("status", reply);
    auto id = mapper::GetStringFromMap("id", reply);
    // Status "ok" is not enough: a live session of another user has a different id and is a no.
    // The error checks keep a missing "id" from matching an empty userID.
    co_return !status.err && status.value == "ok" && !id.err && id.value == userID;
}

}  // namespace brindle::gptcollaboration::http
