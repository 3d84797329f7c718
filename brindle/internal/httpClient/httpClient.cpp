#include "brindle/internal/httpClient/httpClient.hpp"

#include <memory>
#include <mutex>

#include "brindle/internal/httpClient/curlClient.hpp"
#include "brindle/internal/httpClient/settings.hpp"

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

}  // namespace

void SetTransportsForTest(Transport backEnd, Transport gpt) {
    std::lock_guard lock(clients().mutex);
    clients().backEndForTest = std::move(backEnd);
    clients().gptForTest = std::move(gpt);
}

void SetUpHttpClient() {
    auto settings = backEndSettings();
    if (settings.err) {  // Run stops with the same TLS error
        std::lock_guard lock(clients().mutex);
        clients().backEnd = nullptr;
        return;
    }
    auto client = std::make_shared<CurlClient>(std::move(settings.value));
    std::lock_guard lock(clients().mutex);
    clients().backEnd = std::move(client);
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

boost::asio::awaitable<Result<Response>> Do(Request request) {
    std::shared_ptr<CurlClient> client;
    Transport transport;
    {
        std::lock_guard lock(clients().mutex);
        client = clients().backEnd;
        transport = clients().backEndForTest;
    }
    if (transport) co_return co_await transport(std::move(request));
    if (!client) co_return Result<Response>{{}, Error("the back-end client is not set up")};
    // Named, not a temporary: temporaries inside a co_await expression trip g++ 12.
    Credentials credentials = backEndCredentials();
    co_return co_await client->Send(std::move(request), std::move(credentials));
}

boost::asio::awaitable<Result<Response>> SendToGPT(Request request) {
    std::shared_ptr<CurlClient> client;
    Transport transport;
    {
        std::lock_guard lock(clients().mutex);
        client = clients().gpt;
        transport = clients().gptForTest;
    }
    if (transport) co_return co_await transport(std::move(request));
    if (!client) co_return Result<Response>{{}, Error("the assistant client is not set up")};
    Credentials none;  // the caller sets every header
    co_return co_await client->Send(std::move(request), std::move(none));
}

}  // namespace brindle::httpClient
