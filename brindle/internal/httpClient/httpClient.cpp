#include "brindle/internal/httpClient/httpClient.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "brindle/internal/httpClient/curlClient.hpp"
#include "brindle/internal/httpClient/settings.hpp"
#include "brindle/internal/httpClient/watch.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/sanitize.hpp"

namespace brindle::httpClient {
namespace {

// The process-wide clients. Set during start-up (and by tests), then only read.
// Never destroyed: requests may still be out when the process ends.
struct Clients {
    std::mutex mutex;  // guards the pointers and transports, not their use
    std::shared_ptr<CurlClient> backEnd;
    std::shared_ptr<CurlClient> gpt;
    Transport backEndForTest;
    Transport gptForTest;
};

Clients& clients() {
    static auto* c = new Clients;
    return *c;
}

// A header whose name or value would end its line early (CR, LF) or be cut (NUL):
// a peer's text there would add headers of its own to the request.
Error invalidHeader(const Request& request) {
    constexpr std::string_view breaking("\r\n\0", 3);
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of(breaking) != std::string::npos || value.find_first_of(breaking) != std::string::npos) {
            return Error(fmt::format("{}: net/http: invalid header field value for \"{}\"", DescribeRequest(request),
                                     logger::Loggable(name)));
        }
    }
    return {};
}

}  // namespace

std::string RedactedURL(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    size_t host = sep + 3;
    size_t authorityEnd = std::min(url.find('/', host), url.size());
    auto at = url.substr(host, authorityEnd - host).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

void SetTransportsForTest(Transport backEnd, Transport gpt) {
    std::lock_guard lock(clients().mutex);
    clients().backEndForTest = std::move(backEnd);
    clients().gptForTest = std::move(gpt);
}

void SetUpHttpClient() {
    if (ReloadBackEndTLS()) {  // Run stops with the same TLS error
        std::lock_guard lock(clients().mutex);
        clients().backEnd = nullptr;
    }
}

Error ReloadBackEndTLS() {
    auto settings = backEndSettings();
    if (settings.err) return settings.err;
    auto client = std::make_shared<CurlClient>(std::move(settings.value));
    std::lock_guard lock(clients().mutex);
    clients().backEnd = std::move(client);
    return {};
}

Error SetUpHttpClientForGPT() {
    auto settings = gptSettings();
    if (settings.err) return settings.err;
    auto client = std::make_shared<CurlClient>(std::move(settings.value));
    std::lock_guard lock(clients().mutex);
    clients().gpt = std::move(client);
    return {};
}

namespace {

// What sets the two outbound paths apart: their client, the stand-in a test put in
// its place, the credentials they add and the back end their figures count under.
struct Path {
    std::shared_ptr<CurlClient> Clients::*client;
    Transport Clients::*forTest;
    const char* notSetUp;  // the error while the client is missing
    Credentials (*credentials)();
};

// The suite and its webhook, with the configured credentials.
const Path kBackEndPath{&Clients::backEnd, &Clients::backEndForTest, "the back-end client is not set up",
                        backEndCredentials};
// The chat-completion service: the caller sets every header.
const Path kGPTPath{&Clients::gpt, &Clients::gptForTest, "the assistant client is not set up",
                    [] { return Credentials{}; }};

boost::asio::awaitable<Result<Response>> send(const Path& path, Request request) {
    std::shared_ptr<CurlClient> client;
    Transport transport;
    {
        std::lock_guard lock(clients().mutex);
        client = clients().*path.client;
        transport = clients().*path.forTest;
    }
    if (transport) co_return co_await transport(std::move(request));
    if (!client) co_return Result<Response>{{}, Error(path.notSetUp)};
    // Named, not a temporary: temporaries inside a co_await expression trip g++ 12.
    Credentials credentials = path.credentials();
    co_return co_await client->Send(std::move(request), std::move(credentials));
}

// Refuses a request with a breaking header, else sends it with its figures counted.
boost::asio::awaitable<Result<Response>> sendWatched(const Path& path, BackEnd backEnd, Request request) {
    if (Error err = invalidHeader(request)) co_return Result<Response>{{}, err};
    std::string method = request.method, url = request.url;
    auto sending = send(path, std::move(request));
    co_return co_await Watched(backEnd, std::move(method), std::move(url), std::move(sending));
}

}  // namespace

// The webhook is the one program of the suite that is called at its configured URL itself.
boost::asio::awaitable<Result<Response>> Do(Request request) {
    const BackEnd backEnd = request.url == config::Get("nodeWebhookURL") ? BackEnd::Webhook : BackEnd::Suite;
    co_return co_await sendWatched(kBackEndPath, backEnd, std::move(request));
}

boost::asio::awaitable<Result<Response>> SendToGPT(Request request) {
    co_return co_await sendWatched(kGPTPath, BackEnd::Chat, std::move(request));
}

}  // namespace brindle::httpClient
