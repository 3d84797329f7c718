/*
 * Answers the clients' back-end requests from path, query and cookie alone, keeping nothing
 * between them. SuiteAnswer chooses by path; for the vode path it hands over to vode, which
 * chooses by the cmd parameter, and both read the user from the session cookie. A session request
 * without a fitting cookie gets status "ng" under HTTP 200, so clients learn of a refused session
 * from the body.
 */
#include "standIn.hpp"

#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

namespace brindle::soak {
namespace {

using testhttp::Reply;

std::string param(std::string_view query, std::string_view name) {
    auto params = boost::urls::parse_query(query);
    // A query that does not parse counts as one without the parameter.
    if (!params) return {};
    for (auto p : *params) {
        if (p.key == name) return p.value.decode();
    }
    return {};
}

// The part of the qzvSid cookie after the prefix ("vs-", "gs-").
std::string userOf(const testhttp::RecordedRequest& request, std::string_view prefix) {
    std::string cookie = request.Header("Cookie").value_or("");
    std::string lead = fmt::format("qzvSid={}", prefix);
    if (cookie.rfind(lead, 0) != 0) return {};
    return cookie.substr(lead.size());
}

Reply vode(const testhttp::RecordedRequest& request) {
    std::string cmd = param(request.Query(), "cmd");
    std::string user = userOf(request, "vs-");
    if (user.empty()) return Reply::JSON(200, R"({"status":"ng"})");
    if (cmd == "svwrlogindetail") return Reply::JSON(200, fmt::format(R"({{"status":"ok","id":"{}","user_type":"user"}})", user));
    if (cmd == "svwrmeetingdetail") {
        std::string meeting = param(request.Query(), "id");
        // "V12" yields data_id "D12" and presenter_id "vp12". An empty id keeps offset 0, since
        // substr(1) on an empty string throws.
        return Reply::JSON(200, fmt::format(R"({{"status":"ok","data_id":"D{0}","presenter_id":"vp{0}","current_status":"begin"}})",
                                            meeting.substr(meeting.empty() ? 0 : 1)));
    }
    if (cmd == "svwrmeetingparticipantslist") return Reply::JSON(200, R"({"status":"ok","list":{"item":[]}})");
    return Reply::Text(404, "unknown command");
}

}  // namespace

Reply SuiteAnswer(const testhttp::RecordedRequest& request) {
    std::string path = request.Path();
    if (path == kVodePath) return vode(request);
    if (path == kWebhookPath) {
        // A departure is merely acknowledged; the body is searched as plain text, not parsed.
        if (request.body.find("connection.destroyed") != std::string::npos) return Reply::JSON(200, "{}");
        return Reply::JSON(200, R"({"allowed":true,"event_metadata":{"seat":"s"}})");
    }
    if (path == "/cgi-bin/tvxa/tvxargpt.cgi") {
        std::string user = userOf(request, "gs-");
        if (user.empty()) return Reply::JSON(200, R"({"status":"ng"})");
        return Reply::JSON(200, fmt::format(R"({{"status":"ok","id":"{}"}})", user));
    }
    return Reply::Text(404, "not found");
}

}  // namespace brindle::soak
