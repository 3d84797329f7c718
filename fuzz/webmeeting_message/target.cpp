// The messages of web-meeting connections: three connections send the input's
// lines to the module, whose webhook admits every connection; then the
// authentication timers fire and every connection leaves.
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/websocketAPI.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/types/memorySession.hpp"
#include "support/support.hpp"

namespace {

using namespace brindle;
using httpClient::Request;
using httpClient::Response;

bool setUp() {
    fuzz::CreateLoggers();
    config::Set("AllWebSocketLog", "on");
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

// Client ids are random: "$0", "$1" and "$2" in a line stand for the id of that
// connection, so that inputs can address each other.
std::string withClientIDs(std::string text, const std::vector<std::shared_ptr<types::MemorySession>>& sessions) {
    for (size_t at = text.find('$'); at != std::string::npos && at + 1 < text.size(); at = text.find('$', at + 1)) {
        char c = text[at + 1];
        if (c < '0' || c > '2') continue;
        auto id = sessions[static_cast<size_t>(c - '0')]->Keys().Get("client_id");
        std::string value = id ? std::any_cast<std::string>(*id) : std::string();
        text.replace(at, 2, value);
    }
    return text;
}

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
    std::vector<std::shared_ptr<types::MemorySession>> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(std::make_shared<types::MemorySession>("127.0.0.1:" + std::to_string(50000 + i)));
        fuzz::RunToEnd(io, webmeeting::OnConnect(sessions.back()));
    }
    for (auto& step : fuzz::Steps(data, size, sessions.size())) {
        fuzz::RunToEnd(io, webmeeting::OnMessage(dataset, sessions[step.connection], withClientIDs(std::move(step.text), sessions)));
    }
    for (auto& s : sessions) s->FireTimers();
    fuzz::RunToEnd(io, []() -> boost::asio::awaitable<void> { co_return; }());
    for (auto& s : sessions) {
        s->Close();
        fuzz::RunToEnd(io, webmeeting::OnDisconnect(dataset, s));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return testOneInput(data, size); }
