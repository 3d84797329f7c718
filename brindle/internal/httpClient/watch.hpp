#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/pkg/metrics/metrics.hpp"

// What the outbound requests cost, by back end: how many are under way, how long
// they took, how many failed; and one warning line for a request that stays
// pending too long (it is not cancelled).
namespace brindle::httpClient {

enum class BackEnd : uint8_t {
    Suite,    // the suite's programs (document sharing, assistant pages and checks)
    Webhook,  // nodeWebhookURL (web-meeting identification)
    Chat,     // the chat-completion service
};
inline constexpr size_t kBackEnds = 3;

// "suite", "webhook", "chat".
std::string_view BackEndName(BackEnd backEnd) noexcept;

struct BackEndFigures {
    metrics::Gauge inFlight;
    // Requests that got no HTTP answer (refused, timed out, cut off) or a 5xx one.
    metrics::Counter errors;
    // From sending to the whole answer, or to the failure.
    metrics::Histogram latency{metrics::LatencyBuckets()};
};
const BackEndFigures& Figures(BackEnd backEnd) noexcept;

// backEndSlowWarnSeconds: a whole number of seconds, 0 for no warning; 10 when unset.
Result<std::chrono::seconds> SlowWarnSetting();
// Reads the setting for the requests sent from now on; its error names the key.
Error SetUpSlowWarning();

// Sends through `send` under the back end's figures and the slow-request warning.
boost::asio::awaitable<Result<Response>> Watched(BackEnd backEnd, std::string method, std::string url,
                                                 boost::asio::awaitable<Result<Response>> send);

}  // namespace brindle::httpClient
