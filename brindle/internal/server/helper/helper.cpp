/*
 * Scans header lists and builds replies: JSONResponse wraps text that is already serialized, while
 * CreateNGResponse returns a JSON value still to be dumped.
 */
#include <algorithm>
#include <cctype>

#include "brindle/internal/server/helper/http.hpp"
#include "brindle/internal/server/helper/ngResponse.hpp"

namespace brindle::helper {

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        // The size check comes first because std::equal reads name for as many characters as k
        // has.
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return v;
        }
    }
    return std::nullopt;
}

HttpResponse JSONResponse(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json; charset=utf-8";
    r.body = std::move(body);
    return r;
}

nlohmann::json CreateNGResponse(const Error& err, std::optional<nlohmann::json> reply) {
    // Anything but an object is replaced, since a string key on an array or string throws.
    nlohmann::json m = reply && reply->is_object() ? std::move(*reply) : nlohmann::json::object();
    m["status"] = "ng";
    if (err) m["error"] = err.Text();
    return m;
}

}  // namespace brindle::helper
