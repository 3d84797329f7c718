#include "brindle/internal/httpClient/httpClient.hpp"

namespace brindle::httpClient {
namespace {

Transport& backEndTransport() {
    static Transport t;
    return t;
}
Transport& gptTransport() {
    static Transport t;
    return t;
}

}  // namespace

void SetTransportsForTest(Transport backEnd, Transport gpt) {
    backEndTransport() = std::move(backEnd);
    gptTransport() = std::move(gpt);
}

void SetUpHttpClient() {}

Error SetUpHttpClientForGPT() { return {}; }

boost::asio::awaitable<Result<Response>> Do(Request request) {
    if (backEndTransport()) co_return co_await backEndTransport()(std::move(request));
    co_return Result<Response>{{}, Error("the back-end client is not set up")};
}

boost::asio::awaitable<Result<Response>> SendToGPT(Request request) {
    if (gptTransport()) co_return co_await gptTransport()(std::move(request));
    co_return Result<Response>{{}, Error("the assistant client is not set up")};
}

}  // namespace brindle::httpClient
