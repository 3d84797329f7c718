/*
 * Builds, sends and checks the commands put to the web application and keeps credentials out of
 * the logs. GetFromCGI drives the path: createRequest adds the command and token to the parameters
 * and makes the URL and cookie, then request sends it and turns anything but an "ok" answer into
 * an error. On failure the URL inside the error text and the logged parameters are masked before
 * they leave this code.
 */
#include "brindle/internal/smartviewer/http.hpp"

#include <algorithm>
#include <cctype>

#include "brindle/internal/common/common.hpp"

namespace brindle::smartviewer {
namespace {

constexpr std::string_view kMask = "***";

bool hasHttpScheme(std::string_view url) {
    auto startsWith = [&](std::string_view prefix) {
        return url.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), url.begin(),
                          [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    };
    return startsWith("http://") || startsWith("https://");
}

// The URL with the token's parameter name written as "***".
std::string maskedURL(const std::string& url, const std::string& token) {
    // The URL holds the name in its escaped form, so the search has to use that form too.
    const std::string name = httpClient::QueryEscape(token);
    std::string masked = url;
    // The parameter stands after "?" when it sorts first and after "&" otherwise. Matching the
    // separator and "=1" as well keeps a short token from hitting part of another name. Example:
    // "?Z=1&cmd=x" with token "Z" becomes "?***=1&cmd=x".
    for (char sep : {'?', '&'}) {
        std::string param(1, sep);
        param.append(name).append("=1");
        if (auto at = masked.find(param); at != std::string::npos) masked.replace(at + 1, name.size(), kMask);
    }
    return masked;
}

std::string maskURL(std::string text, const std::string& url, const std::string& token) {
    const std::string masked = maskedURL(url, token);
    // The search resumes behind the inserted text, so a replacement is not scanned again. The URL
    // must not be empty, or the loop would not advance; createRequest ensures this by demanding a
    // scheme.
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + masked.size())) {
        text.replace(at, url.size(), masked);
    }
    return text;
}

}  // namespace

std::string FormatParams(const Params& params, const std::string& sessionId, const std::string& token) {
    // The test for empty keeps blank values readable when a credential is itself empty.
    auto masked = [&](const std::string& s) {
        return (!s.empty() && (s == sessionId || s == token)) ? std::string(kMask) : s;
    };
    // Masking renames the token's parameter, so sort by the names as printed.
    std::map<std::string, std::vector<std::string>> shown;
    for (const auto& [name, values] : params) {
        // Names that mask to the same text share one entry, and their values are joined in one
        // list.
        auto& out = shown[name == token ? std::string(kMask) : masked(name)];
        for (const auto& v : values) out.push_back(masked(v));
    }
    std::string text = "map[";
    bool first = true;
    for (const auto& [name, values] : shown) {
        if (!first) text.push_back(' ');
        first = false;
        text.append(name).append(":[");
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text.push_back(' ');
            text.append(values[i]);
        }
        text.push_back(']');
    }
    text.push_back(']');
    return text;
}

Result<httpClient::Request> createRequest(std::string_view method, std::string_view cmd,
                                          const std::string& sessionId, const std::string& token, Params& params) {
    const std::string& base = config::Get("vodeCGIURL");
    // Checked before the parameters are touched; an empty or scheme-less setting ends here and no
    // request is sent.
    if (!hasHttpScheme(base)) return {{}, Error(fmt::format("unsupported protocol scheme: [{}]", base))};
    // Written into the caller's map, replacing a "cmd" already there, so that GetFromCGI logs the
    // parameters as they were sent.
    params["cmd"] = {std::string(cmd)};
    params[token] = {"1"};
    httpClient::Request req;
    req.method = std::string(method);
    req.url = base + "?" + httpClient::EncodeValues(params);
    req.headers.emplace_back("Cookie", httpClient::SessionCookie(sessionId));
    return {std::move(req), {}};
}

// Checks in order: transport, HTTP status, JSON object, then the "status" field. The first failure
// ends it; the answer object is empty up to the decoding step and kept after it.
boost::asio::awaitable<Result<mapper::Map>> request(httpClient::Request req) {
    auto [resp, err] = co_await httpClient::Do(std::move(req));
    if (err) co_return Result<mapper::Map>{mapper::Map::object(), err};
    if (resp.status != 200) {
        co_return Result<mapper::Map>{mapper::Map::object(), Error(fmt::format("status code: {}", resp.status))};
    }
    auto [answer, perr] = httpClient::DecodeObjectAnswer(resp);
    if (perr) co_return Result<mapper::Map>{mapper::Map::object(), perr};
    auto [status, serr] = mapper::GetStringFromMap("status", answer);
    if (serr) co_return Result<mapper::Map>{std::move(answer), serr};
    // The whole body becomes the error text, so the caller's log shows the reason the application
    // gave.
    if (status != "ok") co_return Result<mapper::Map>{std::move(answer), Error(resp.body)};
    co_return Result<mapper::Map>{std::move(answer), {}};
}

// The command, session ID and token are held by reference across the suspension, so the caller
// must keep them alive until the result is there.
boost::asio::awaitable<Result<mapper::Map>> GetFromCGI(std::string_view cmd, const std::string& sessionId,
                                                       const std::string& token, Params params) {
    auto [req, err] = createRequest("GET", cmd, sessionId, token, params);
    if (err) co_return Result<mapper::Map>{mapper::Map::object(), err};
    // Copied before the request is moved away, because the masking below searches for it.
    std::string url = req.url;
    auto result = co_await request(std::move(req));
    if (result.err) {
        // A transport error may quote the URL, whose query names the token.
        if (result.err.Text().find(url) != std::string::npos) result.err = Error(maskURL(result.err.Text(), url, token));
        // Names the parameters but not the error itself, which goes back to the caller to report.
        common::ErrorWithLogf("request error. sessionID: [{}], token: [{}], params: [{}]", kMask, kMask,
                              FormatParams(params, sessionId, token));
    }
    co_return result;
}

}  // namespace brindle::smartviewer
