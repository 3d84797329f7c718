#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brindle/internal/server/helper/http.hpp"
#include "brindle/pkg/types/error.hpp"

// The process-wide outbound clients: one for the suite's web application (with
// its Basic or NTLM credentials and TLS settings) and one for the chat-completion
// service. Both are set up by Run before the server listens and are then used
// from many tasks at once. A coroutine awaits the response while the io threads
// keep serving.
namespace brindle::httpClient {

struct Request {
    std::string method = "GET";
    std::string url;
    helper::Headers headers;
    std::string body;
};

struct Response {
    int status = 0;
    helper::Headers headers;
    std::string body;

    std::optional<std::string> Header(std::string_view name) const { return helper::HeaderValue(headers, name); }
};

// The URL as logs and error texts show it: without user info, query and fragment,
// where passwords and keys may stand.
std::string RedactedURL(std::string_view url);

// Creates the back-end client (does nothing when the TLS settings are in error).
void SetUpHttpClient();
// A new back-end client with the TLS files read again (client certificate and
// CA); requests under way finish on the old one. On an error the old one stays.
Error ReloadBackEndTLS();
// Creates the assistant client; its error names the invalid setting.
Error SetUpHttpClientForGPT();

// Sends a request to the suite's web application with the configured credentials.
// Any status is a response; only transport failures are errors. A header value
// holding CR, LF or NUL (it would end its line early) is an error; nothing is sent.
boost::asio::awaitable<Result<Response>> Do(Request request);
// Sends a request to the chat-completion service unchanged.
boost::asio::awaitable<Result<Response>> SendToGPT(Request request);

// Tests may replace what Do and SendToGPT send through (either may be empty to
// keep the real client).
using Transport = std::function<boost::asio::awaitable<Result<Response>>(Request)>;
void SetTransportsForTest(Transport backEnd, Transport gpt);

}  // namespace brindle::httpClient
