#include "accessToken.hpp"

#include <algorithm>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonInput.hpp"
#include "jwt.hpp"

namespace kelpcast {
namespace {

// A token is renewed this long before it runs out, so none expires in flight.
constexpr std::chrono::seconds kRenewMargin{60};
// Google's tokens live an hour; a longer promise is not believed beyond a day.
constexpr std::chrono::seconds kLongestLifetime{86400};

std::string formEscape(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

// The reason the token endpoint gives; the rest of its answer stays out of the log.
std::string refusalReason(const HttpAnswer& answer) {
    auto j = parseJsonInput(answer.body, "the token endpoint's answer").value;
    std::string reason = fmt::format("the token endpoint answered status {}", answer.status);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        reason += ": " + j["error"].get<std::string>();
        if (j.contains("error_description") && j["error_description"].is_string()) {
            reason += " (" + j["error_description"].get<std::string>() + ")";
        }
    }
    return reason;
}

}  // namespace

Result<std::string> AccessTokenSource::Get() {
    if (token_.empty() || std::chrono::steady_clock::now() >= renewAt_) {
        if (auto err = fetch()) return {{}, err};
    }
    return {token_, {}};
}

Error AccessTokenSource::fetch() {
    auto started = std::chrono::steady_clock::now();
    auto assertion = signAssertion(key_, std::chrono::system_clock::now());
    if (assertion.err) return assertion.err;

    HttpAnswer answer = exchange(assertion.value);
    const auto fail = [](const std::string& why) { return Error("cannot get an OAuth access token: " + why); };
    if (!answer.transportError.empty()) return fail(answer.transportError);
    if (answer.status != 200) return fail(refusalReason(answer));

    auto j = parseJsonInput(answer.body, "the token endpoint's answer").value;
    if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
        j["access_token"].get<std::string>().empty()) {
        return fail("the token endpoint's answer holds no access token");
    }
    std::chrono::seconds lifetime{3600};
    if (j.contains("expires_in") && j["expires_in"].is_number()) {
        // Taken as a double so that no number in the answer can overflow the conversion.
        double seconds = std::clamp(j["expires_in"].get<double>(), 0.0, double(kLongestLifetime.count()));
        lifetime = std::chrono::seconds(static_cast<long>(seconds));
    }
    token_ = j["access_token"].get<std::string>();
    renewAt_ = started + lifetime - kRenewMargin;
    return {};
}

HttpAnswer AccessTokenSource::exchange(const std::string& assertion) {
    HttpPost post{key_.tokenUri,
                  {"Content-Type: application/x-www-form-urlencoded"},
                  "grant_type=" + formEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                      "&assertion=" + formEscape(assertion)};
    for (int failures = 1;; ++failures) {
        HttpAnswer answer = std::move(transport_.PostAll({post}).front());
        if (!isTransientStatus(answer.status)) return answer;
        auto at = budget_.NextTry(failures, answer.retryAfter);
        if (!at) return answer;
        std::this_thread::sleep_until(*at);
    }
}

}  // namespace kelpcast
