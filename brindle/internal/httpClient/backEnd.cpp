/*
 * Turns names, values and a session ID into request objects, and turns a response back into a JSON
 * object. Both the query of a GET and the body of a form POST come from the same encoder, which
 * escapes each name and value separately, so a separator inside a value cannot split a pair. The
 * builders send nothing themselves; the caller passes the request on and hands the response to the
 * decoder. Failures come back in the error half of the result, and no state is shared between
 * calls.
 */
#include "brindle/internal/httpClient/backEnd.hpp"

#include <fmt/format.h>

namespace brindle::httpClient {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    // Needs a character that passed isHex. Digits sort below letters in ASCII; setting bit 0x20
    // folds case, so 'F' becomes 'f' and gives 5 + 10 = 15.
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// The bytes of a bad escape as the error shows them: quoted, unprintables as \xNN.
std::string quote(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so byte 0xc3 falls outside the printable range and is formatted as c3, not as a
    // negative number.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out + "\"";
}

}  // namespace


std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High half first, then low half: byte 0xC3 gives "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string EncodeValues(const Values& values) {
    std::string out;
    for (const auto& [name, list] : values) {
        for (const auto& value : list) {
            // Every pair adds at least "=", so an empty out means that no pair has been written
            // yet. A name with an empty list adds nothing.
            if (!out.empty()) out += '&';
            out += QueryEscape(name) + "=" + QueryEscape(value);
        }
    }
    return out;
}

std::string SessionCookie(std::string_view sessionID) { return "qzvSid=" + QueryEscape(sessionID); }

Request NewGetRequest(const std::string& url, const Values& query, std::string_view sessionID) {
    Request request{"GET", url, {}, ""};
    // With nothing to encode the URL stays as given, without a dangling "?".
    if (std::string encoded = EncodeValues(query); !encoded.empty())
        request.url += (url.find('?') == std::string::npos ? "?" : "&") + encoded;
    if (!sessionID.empty()) request.headers.emplace_back("Cookie", SessionCookie(sessionID));
    return request;
}

Request NewFormPostRequest(const std::string& url, const Values& form, std::string_view sessionID) {
    Request request{"POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, EncodeValues(form)};
    if (!sessionID.empty()) request.headers.emplace_back("Cookie", SessionCookie(sessionID));
    return request;
}

Request NewJSONPostRequest(const std::string& url, std::string body) {
    return Request{"POST", url, {{"Content-Type", "application/json"}}, std::move(body)};
}

Result<mapper::Map> DecodeObjectAnswer(const Response& response) {
    // Checked before the body is parsed, so a 500 fails even when it carries a valid object.
    if (response.status != 200)
        return {{}, Error(fmt::format("unexpected status code from the web application: [{}]", response.status))};
    auto decoded = mapper::Unmarshal(response.body);
    if (decoded.err) return decoded;
    if (!decoded.value.is_object())
        return {{}, Error(fmt::format("the answer of the web application is not a JSON object: [{}]",
                                      mapper::TypeName(decoded.value)))};
    return decoded;
}

Result<std::string> QueryUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            // Both digits must lie inside the text: for "%4", i + 2 equals the size and the escape
            // is refused.
            out += c;
        } else if (i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // The loop's own increment steps past the third character, so a '+' decoded from "%2B"
            // is not read again as a blank.
            i += 2;
        } else {
            // substr stops at the end of the text, so a cut-off escape is quoted as far as it
            // goes.
            return {{}, Error("invalid URL escape " + quote(text.substr(i, 3)))};
        }
    }
    return {std::move(out), {}};
}

}  // namespace brindle::httpClient
