// POST /gpt-content-send: a page of the user is connected, then the suite's
// request arrives with the input as its body, once as it stands and once
// percent-encoded; the relay it starts runs to its end.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/gptcollaboration/websocketAPI.hpp"
#include "brindle/pkg/types/memorySession.hpp"
#include "support/gptPeers.hpp"

using namespace brindle;

namespace {

struct Routes : helper::Routes {
    std::map<std::string, helper::HttpHandler> handlers;
    void Handle(const std::string& method, const std::string& path, helper::HttpHandler handler, bool) override {
        handlers[method + " " + path] = std::move(handler);
    }
};

}  // namespace

// Outside the extern "C" function: gcc gives coroutine lambdas of such a
// function clashing symbol names.
static int testOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz::SetUpGPTPeers(), true);
    static unsigned runs = 0;
    (void)ready;
    if (++runs % 1000 == 0) fuzz::TruncateLogs();

    boost::asio::io_context io;
    gptcollaboration::Dataset dataset;
    Routes routes;
    gptcollaboration::SetUpHttpRouter(routes, dataset);
    auto page = std::make_shared<types::MemorySession>();
    fuzz::RunToEnd(io, gptcollaboration::OnConnect(page));
    fuzz::RunToEnd(io, gptcollaboration::OnMessage(dataset, page, R"({"action":"connect","user_id":"u1","session_id":"sid-u1"})"));

    std::string body(reinterpret_cast<const char*>(data), size);
    for (const std::string& sent : {body, httpClient::QueryEscape(body)}) {
        helper::HttpRequest request{.method = "POST",
                                    .path = "/gpt-content-send",
                                    .rawQuery = "",
                                    .protocol = "HTTP/1.1",
                                    .headers = {{"Content-Length", std::to_string(sent.size())}},
                                    .body = sent,
                                    .remoteIP = "127.0.0.1",
                                    .remotePort = 40000};
        auto& handler = routes.handlers.at("POST /gpt-content-send");
        fuzz::RunToEnd(io, [&]() -> boost::asio::awaitable<void> { co_await handler(request); }());
    }
    page->Close();
    fuzz::RunToEnd(io, gptcollaboration::OnDisconnect(dataset, page));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return testOneInput(data, size); }
