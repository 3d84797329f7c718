/*
 * Turns string settings from the configuration store into ClientSettings and Credentials values
 * for two HTTP clients. Failures travel in the Result's error: gptSettings checks the connection
 * limit, the timeout and the proxy in that order and returns the first error with empty settings.
 * backEndSettings and backEndCredentials both test nodeNTLMUser, so HTTP/1.1 is requested exactly
 * when NTLM credentials are chosen.
 */
#include "brindle/internal/httpClient/settings.hpp"

#include <algorithm>
#include <climits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/digest.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::httpClient {
namespace {

// "//name:port" read as a URL's authority: the port must be decimal digits.
Result<std::string> proxyURL(const std::string& name, const std::string& port) {
    const std::string text = "//" + name + ":" + port;
    auto fail = [&](const std::string& why) {
        return Result<std::string>{{}, Error(fmt::format("parse \"{}\": {}", text, why))};
    };
    // Checked before parsing so that a port such as "80a" is reported as a port error, not as a
    // host error. all_of is true for an empty port, which proxySettings turns away beforehand.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(fmt::format("invalid port \":{}\" after host", port));
    auto authority = boost::urls::parse_authority(name + ":" + port);
    // A name like "user@host" parses as a valid authority, so user information has to be refused
    // separately; proxy credentials have settings of their own.
    if (!authority || authority->has_userinfo()) return fail(fmt::format("invalid host \"{}\"", name));
    return {"http:" + text, {}};
}

Error proxySettings(ClientSettings& s) {
    const std::string& name = config::Get("gptProxyServerName");
    const std::string& port = config::Get("gptProxyServerPort");
    // Both empty means no proxy is wanted: success, with s.proxy left as it was. Just one of them
    // empty is an error.
    if (name.empty() && port.empty()) return {};
    if (name.empty() || port.empty()) {
        Error err("gptProxyServerName or gptProxyServerPort in redudev.conf is not set");
        logger::Printf("error",
                       "{}. if you wish to configure proxy settings in the ChatGPT Link, please set both. "
                       "gptProxyServerName:[{}] gptProxyServerPort:[{}]",
                       err.Text(), name, port);
        return err;
    }
    auto url = proxyURL(name, port);
    if (url.err) {
        logger::Printf("error",
                       "gptProxyServerName or gptProxyServerPort in redudev.conf is invalid url. "
                       "gptProxyServerName:[{}] gptProxyServerPort:[{}] detail:[{}]",
                       name, port, url.err.Text());
        return url.err;
    }
    s.proxy = url.value;
    const std::string& user = config::Get("gptProxyServerAuthUser");
    const std::string& password = config::Get("gptProxyServerAuthPassword");
    // One of the two is enough to send the header: user "u" without a password encodes "u:".
    if (!user.empty() || !password.empty()) s.proxyAuthorization = "Basic " + common::Base64(user + ":" + password);
    return {};
}

}  // namespace

Result<ClientSettings> backEndSettings() {
    common::TLSSetting tls = common::GetTLSConfig();
    if (tls.err) return {{}, tls.err};
    ClientSettings s;
    s.tls = std::move(tls.config);
    s.noProxy = true;
    // NTLM authenticates a connection and not a single request, which HTTP/2 multiplexing does not
    // support.
    s.http11 = !config::Get("nodeNTLMUser").empty();
    return {std::move(s), {}};
}

Credentials backEndCredentials() {
    using Scheme = Credentials::Scheme;
    if (const auto& user = config::Get("nodeNTLMUser"); !user.empty())
        return {Scheme::NTLM, user, config::Get("nodeNTLMPassword")};
    if (const auto& user = config::Get("nodeBasicUser"); !user.empty())
        return {Scheme::Basic, user, config::Get("nodeBasicPassword")};
    return {};
}

Result<ClientSettings> gptSettings() {
    ClientSettings s;
    if (!config::Get("gptHTTPMaxConnection").empty()) {
        auto limit = common::NumberSetting("gptHTTPMaxConnection", 0, "a value of 0 or more");
        if (limit.err) return {{}, limit.err};
        // Where long has 32 bits, a limit of 5000000000 becomes 2147483647 instead of wrapping.
        s.maxHostConnections = static_cast<long>(std::min<int64_t>(limit.value, LONG_MAX));
    }
    int64_t seconds = 60;
    if (!config::Get("gptHTTPTimeout").empty()) {
        auto timeout = common::NumberSetting("gptHTTPTimeout", 1, "a value greater than or equal to 1");
        if (timeout.err) return {{}, timeout.err};
        seconds = timeout.value;
    }
    // The cap comes before the multiplication, so the product cannot overflow: with a 32-bit long,
    // seconds stop at 2147483, giving 2147483000 ms. The default of 60 gives 60000.
    s.timeoutMs = static_cast<long>(std::min<int64_t>(seconds, LONG_MAX / 1000) * 1000);
    // The chat request carries its key in a header of its own ("api-key" or
    // Authorization); it must never reach another host.
    s.sameOriginRedirectsOnly = true;
    if (Error err = proxySettings(s)) return {{}, err};
    return {std::move(s), {}};
}

}  // namespace brindle::httpClient
