// The messages of document-sharing connections: three connections send the
// input's lines to the module, which asks a scripted web application; then the
// authentication timers fire and every connection leaves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/smartviewer/websocketAPI.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/types/memorySession.hpp"
#include "support/support.hpp"

namespace {

using namespace brindle;
using httpClient::Request;
using httpClient::Response;

std::string queryParam(const std::string& url, const std::string& name) {
    size_t at = url.find("?" + name + "=");
    if (at == std::string::npos) at = url.find("&" + name + "=");
    if (at == std::string::npos) return {};
    size_t start = at + name.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

// The web application: the session ID "sid-<user>" belongs to <user> (a guest
// when the name starts with "guest"); every meeting exists, presented by alice.
Result<Response> webApplication(const Request& r) {
    std::string cmd = queryParam(r.url, "cmd");
    if (cmd == "svwrlogindetail") {
        std::string cookie = helper::HeaderValue(r.headers, "Cookie").value_or("");
        size_t at = cookie.find("sid-");
        if (at == std::string::npos) return {{200, {}, R"({"status":"ng"})"}, {}};
        std::string user = cookie.substr(at + 4);
        std::string type = user.rfind("guest", 0) == 0 ? "guest" : "user";
        return {{200, {}, R"({"status":"ok","id":")" + user + R"(","user_type":")" + type + R"("})"}, {}};
    }
    if (cmd == "svwrmeetingdetail") {
        return {{200, {}, R"({"status":"ok","data_id":"D1","presenter_id":"alice","current_status":"begin"})"}, {}};
    }
    return {{404, {}, ""}, {}};
}

bool setUp() {
    fuzz::CreateLoggers();
    config::Set("AllWebSocketLog", "on");
    config::Set("vodeCGIURL", "http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi");
    httpClient::SetTransportsForTest(
        [](Request r) -> boost::asio::awaitable<Result<Response>> { co_return webApplication(r); }, {});
    return true;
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
    smartviewer::Dataset dataset;
    std::vector<std::shared_ptr<types::MemorySession>> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(std::make_shared<types::MemorySession>("127.0.0.1:" + std::to_string(50000 + i)));
        fuzz::RunToEnd(io, smartviewer::OnConnect(sessions.back()));
    }
    for (auto& step : fuzz::Steps(data, size, sessions.size())) {
        fuzz::RunToEnd(io, smartviewer::OnMessage(dataset, sessions[step.connection], std::move(step.text)));
    }
    for (auto& s : sessions) s->FireTimers();
    for (auto& s : sessions) {
        s->Close();
        fuzz::RunToEnd(io, smartviewer::OnDisconnect(dataset, s));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return testOneInput(data, size); }
