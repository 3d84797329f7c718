// The push API on /api: two connections are in a meeting, then the suite's
// request arrives. The input's first line is the target header, the rest the
// body, sent once percent-encoded and once as it stands.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/webmeeting/http.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/websocketAPI.hpp"
#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/types/memorySession.hpp"
#include "support/support.hpp"

namespace {

using namespace brindle;
using httpClient::Request;
using httpClient::Response;

// The router as the module sees it: keeps the handlers it is given.
struct Routes : helper::Routes {
    std::map<std::string, helper::HttpHandler> handlers;
    void Handle(const std::string& method, const std::string& path, helper::HttpHandler handler, bool) override {
        handlers[method + " " + path] = std::move(handler);
    }
};

bool setUp() {
    fuzz::CreateLoggers();
    config::Set("nodeWebhookURL", "http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi");
    config::Set("__configPath", (fuzz::ScratchDir() / "redudev.conf").string());
    webmeeting::iceserverConfig::Load();
    httpClient::SetTransportsForTest(
        [](Request) -> boost::asio::awaitable<Result<Response>> {
            co_return Result<Response>{{200, {}, R"({"allowed":true,"event_metadata":{"m":1}})"}, {}};
        },
        {});
    return true;
}

const std::string kMetadata = R"("metadata":"{\"session\":\"s\",\"token\":\"t\"}")";

}  // namespace

// Outside the extern "C" function: gcc gives coroutine lambdas of such a
// function clashing symbol names.
static int testOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    static unsigned runs = 0;
    (void)ready;
    if (++runs % 1000 == 0) fuzz::TruncateLogs();

    boost::asio::io_context io;
    webmeeting::Dataset dataset;
    Routes routes;
    webmeeting::SetUpHttpRouter(routes, dataset);
    std::vector<std::shared_ptr<types::MemorySession>> sessions;
    for (const char* role : {"chair", "normal"}) {
        auto s = std::make_shared<types::MemorySession>();
        fuzz::RunToEnd(io, webmeeting::OnConnect(s));
        fuzz::RunToEnd(io, webmeeting::OnMessage(dataset, s,
                                                 R"({"action":"connect","connect_id":"m1","user_id":"u","role":")" +
                                                     std::string(role) + R"(",)" + kMetadata + "}"));
        sessions.push_back(std::move(s));
    }

    auto [target, body] = fuzz::HeadAndBody(data, size);
    for (const std::string& sent : {webmeeting::wire::QueryEscape(body), body}) {
        for (const char* method : {"POST", "GET"}) {
            helper::HttpRequest request;
            request.method = method;
            request.path = "/api";
            request.protocol = "HTTP/1.1";
            request.headers = {{"x-zuziv-target", target}, {"Content-Length", std::to_string(sent.size())}};
            request.body = sent;
            request.remoteIP = "127.0.0.1";
            request.remotePort = 40000;
            auto& handler = routes.handlers.at(std::string(method) + " /api");
            fuzz::RunToEnd(io, [&]() -> boost::asio::awaitable<void> { co_await handler(request); }());
        }
    }
    for (auto& s : sessions) {
        s->Close();
        fuzz::RunToEnd(io, webmeeting::OnDisconnect(dataset, s));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return testOneInput(data, size); }
