#pragma once

// The suite and the chat service as the assistant module's fuzz targets see
// them: the session ID "sid-<user>" belongs to <user>, every save succeeds and
// the chat service always answers.
#include <string>

#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/pkg/config/config.hpp"
#include "support/support.hpp"

namespace brindle::fuzz {

inline Result<httpClient::Response> gptAnswer(std::string body) {
    return {httpClient::Response{.status = 200, .headers = {}, .body = std::move(body)}, {}};
}

// The fuzz targets call this from a static initializer, so it takes effect once per process,
// before the first input is handled.
inline void SetUpGPTPeers() {
    CreateLoggers();
    config::Set("AllWebSocketLog", "on");
    config::Set("nodeWebhookURL", "http://127.0.0.1:8080/cgi-bin/tvxa/webhook.cgi");
    httpClient::SetTransportsForTest(
        [](httpClient::Request r) -> boost::asio::awaitable<Result<httpClient::Response>> {
            // Anything but a GET counts as a save and gets the same answer whatever its body.
            if (r.method != "GET") co_return gptAnswer(R"({"id":"answer-1","status":"ok"})");
            std::string cookie = helper::HeaderValue(r.headers, "Cookie").value_or("");
            size_t at = cookie.find("sid-");
            if (at == std::string::npos) co_return gptAnswer(R"({"status":"ng"})");
            // The user is all that follows the first "sid-" in the cookie: "sid-u1" answers with
            // id "u1".
            co_return gptAnswer(R"({"id":")" + cookie.substr(at + 4) + R"(","status":"ok"})");
        },
        [](httpClient::Request) -> boost::asio::awaitable<Result<httpClient::Response>> {
            // The adjacent literals join into one JSON object.
            co_return gptAnswer(
                R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
                R"("usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7},"choices":[{"index":0,)"
                R"("finish_reason":"stop","message":{"role":"assistant","content":"Hello there"}}]})");
        });
}

}  // namespace brindle::fuzz
