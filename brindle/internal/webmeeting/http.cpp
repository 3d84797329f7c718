/*
 * Links the meeting module to HTTP in both directions: requests on /api go to httpAPI::Action, and
 * outgoing requests go to the suite's webhook. A failure to encode, send or decode comes back as
 * the error of the Result.
 */
#include "brindle/internal/webmeeting/http.hpp"

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/webmeeting/httpAPI.hpp"
#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::webmeeting {

void SetUpHttpRouter(helper::Routes& routes, Dataset& dataset) {
    // The handler keeps only a reference, so the dataset has to outlive the routes.
    auto handler = [&dataset](helper::HttpRequest request) { return httpAPI::Action(dataset, std::move(request)); };
    routes.Handle("GET", "/api", handler, /*guarded=*/true);
    routes.Handle("POST", "/api", handler, /*guarded=*/true);
}

boost::asio::awaitable<Result<nlohmann::json>> AccessToWebhook(nlohmann::json request) {
    auto [body, err] = wire::Marshal(request);
    if (err) co_return Result<nlohmann::json>{{}, err};
    httpClient::Request out;
    out.method = "POST";
    out.url = config::Get("nodeWebhookURL");
    out.headers = {{"Content-Type", "application/json"}};
    out.body = std::move(body);
    auto [response, sendErr] = co_await httpClient::Do(std::move(out));
    if (sendErr) co_return Result<nlohmann::json>{{}, sendErr};
    // Any status but 200 is an error, even another success code such as 204, and the body is then
    // ignored.
    if (response.status != 200) {
        co_return Result<nlohmann::json>{{}, Error(fmt::format("status code: {}", response.status))};
    }
    co_return wire::DecodeObject(response.body);
}

}  // namespace brindle::webmeeting
