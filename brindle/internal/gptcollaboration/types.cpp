/*
 * Turns parsed JSON into the relay's records, builds the outgoing chat request and prints values
 * for log lines. DecodeRequest and DecodeResponse require an object at the top, then hand its
 * members to the decode overload that matches the field's C++ type. A path grows on the way down,
 * so an error can name the exact member, and the first mismatch ends the decoding. The caller then
 * gets an empty record beside the error, never a half-filled one. Printing is independent of
 * decoding: JSON values are walked with an explicit stack, and credential values are masked only
 * when the caller passes the names.
 */
#include "brindle/internal/gptcollaboration/types.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration::types {
namespace {

using json = nlohmann::json;

// ---- decoding -------------------------------------------------------------

std::string jsonTypeName(const json& v) {
    // Signed, unsigned and floating numbers all fall to the default, so an error calls each of
    // them "number".
    switch (v.type()) {
        case json::value_t::object: return "object";
        case json::value_t::array: return "array";
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "bool";
        case json::value_t::null: return "null";
        default: return "number";
    }
}

// An empty path stands for the top-level value, which has no field to name, so the bracketed part
// is dropped. The found text need not be a bare type name: the int64 decoder passes "number 1.5"
// here.
Error mismatchOf(std::string_view found, std::string_view path, std::string_view want) {
    if (path.empty()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", found, want));
    return Error(fmt::format("json: cannot unmarshal {} into field [{}] of type {}", found, path, want));
}

Error mismatch(const json& v, std::string_view path, std::string_view want) {
    return mismatchOf(jsonTypeName(v), path, want);
}

// No dot is put after an empty path: "created" stays as it is, while "usage" and "total_tokens"
// give "usage.total_tokens".
std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Every decoder, declared first so that members of any record type resolve.
Error decode(const json& v, std::string& out, std::string_view path);
Error decode(const json& v, int64_t& out, std::string_view path);
Error decode(const json& v, json& out, std::string_view path);
Error decode(const json& v, ReceivedMessageData& out, std::string_view path);
Error decode(const json& v, MessageData& out, std::string_view path);
Error decode(const json& v, ReceivedDetailParameterForRequestGPT& out, std::string_view path);
Error decode(const json& v, TokenInformation& out, std::string_view path);
Error decode(const json& v, AnswerGeneratedByGPT& out, std::string_view path);
Error decode(const json& v, ErrorInformation& out, std::string_view path);
Error decode(const json& v, std::optional<ErrorInformation>& out, std::string_view path);
template <class T>
Error decode(const json& v, std::vector<T>& out, std::string_view path);

Error decode(const json& v, std::string& out, std::string_view path) {
    if (!v.is_string()) return mismatch(v, path, "string");
    out = v.get<std::string>();
    return {};
}

Error decode(const json& v, int64_t& out, std::string_view path) {
    if (v.is_number_integer()) {
        out = v.get<int64_t>();
        return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(v.get<uint64_t>());
        return {};
    }
    if (v.is_number_float()) {
        // Decoded maps hold every number as a double; an integral one fits.
        double d = v.get<double>();
        // Both bounds are powers of two that a double holds exactly. The upper one is excluded
        // because INT64_MAX itself has no double and would round up to 2^63, which the cast cannot
        // take. 1700000000.0 passes, 1.5 fails the trunc test, 1e300 fails the range test, and NaN
        // fails because it equals nothing.
        if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
            out = static_cast<int64_t>(d);
            return {};
        }
        return mismatchOf(fmt::format("number {}", Describe(v)), path, "int64");
    }
    return mismatch(v, path, "int64");
}

// A map of string to any JSON value.
Error decode(const json& v, json& out, std::string_view path) {
    // Only the outer value is checked. Whatever the object holds is copied as it stands, so the
    // members inside may have any type.
    if (!v.is_object()) return mismatch(v, path, "map");
    out = v;
    return {};
}

// Finds one member and lets the type of out choose the decoder. An absent or null member is no
// error and leaves out untouched, so the field's initial value is what the caller sees: zero, an
// empty string, an empty list or an empty optional. A new field type needs its own decode overload
// declared above.
template <class T>
Error member(const json& object, std::string_view key, T& out, std::string_view path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return decode(*it, out, join(path, key));
}

// The record decoders write straight into out and return at the first bad member, so out may be
// partly filled when an error comes back. Callers must not use it then.
Error decode(const json& v, ReceivedMessageData& out, std::string_view path) {
    if (!v.is_object()) return mismatch(v, path, "ReceivedMessageData");
    if (auto e = member(v, "from", out.From, path)) return e;
    return member(v, "content", out.Content, path);
}

Error decode(const json& v, MessageData& out, std::string_view path) {
    if (!v.is_object()) return mismatch(v, path, "MessageData");
    if (auto e = member(v, "role", out.Role, path)) return e;
    return member(v, "content", out.Content, path);
}

template <class T>
Error decode(const json& v, std::vector<T>& out, std::string_view path) {
    if (!v.is_array()) return mismatch(v, path, "list");
    // Whatever the list held before is replaced, not appended to.
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        T item{};
        // A null element keeps its place as a default item, so positions in the list still match
        // those in the JSON: [x, null] gives two items.
        if (!v[i].is_null()) {
            // The index joins the path without a dot, so a bad text in the first choice is
            // reported as "choices[0].message.content".
            if (auto e = decode(v[i], item, fmt::format("{}[{}]", path, i))) return e;
        }
        out.push_back(std::move(item));
    }
    return {};
}

Error decode(const json& v, ReceivedDetailParameterForRequestGPT& out, std::string_view path) {
    if (!v.is_object()) return mismatch(v, path, "ReceivedDetailParameterForRequestGPT");
    if (auto e = member(v, "url", out.ReplyURL, path)) return e;
    if (auto e = member(v, "session", out.Session, path)) return e;
    if (auto e = member(v, "token", out.Token, path)) return e;
    if (auto e = member(v, "endpoint", out.GPTURL, path)) return e;
    if (auto e = member(v, "access_key", out.APIKey, path)) return e;
    if (auto e = member(v, "model", out.Model, path)) return e;
    return member(v, "messages", out.Messages, path);
}

Error decode(const json& v, TokenInformation& out, std::string_view path) {
    if (!v.is_object()) return mismatch(v, path, "TokenInformation");
    if (auto e = member(v, "completion_tokens", out.CompletionTokens, path)) return e;
    if (auto e = member(v, "prompt_tokens", out.PromptTokens, path)) return e;
    return member(v, "total_tokens", out.TotalTokens, path);
}

Error decode(const json& v, AnswerGeneratedByGPT& out, std::string_view path) {
    if (!v.is_object()) return mismatch(v, path, "AnswerGeneratedByGPT");
    if (auto e = member(v, "index", out.Index, path)) return e;
    if (auto e = member(v, "finish_reason", out.FisnishReason, path)) return e;
    return member(v, "message", out.Message, path);
}

Error decode(const json& v, ErrorInformation& out, std::string_view path) {
    if (!v.is_object()) return mismatch(v, path, "ErrorInformation");
    if (auto e = member(v, "code", out.Code, path)) return e;
    if (auto e = member(v, "message", out.Message, path)) return e;
    if (auto e = member(v, "param", out.Param, path)) return e;
    return member(v, "details", out.Details, path);
}

// Runs only for a value that is present and not null, since member filters out the others; an
// engaged optional therefore means that the JSON carried an error object, even an empty one. It is
// assigned only after the whole object has decoded.
Error decode(const json& v, std::optional<ErrorInformation>& out, std::string_view path) {
    ErrorInformation info;
    if (auto e = decode(v, info, path)) return e;
    out = std::move(info);
    return {};
}

// ---- printing -------------------------------------------------------------

// A double the way the log lines print numbers: the shortest form that reads
// back, in exponent form when the exponent is below -4 or at least 6.
std::string formatFloat(double d) {
    // These have no exponent to look for, so they must be answered before the text is split at
    // 'e'.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision argument to_chars picks the fewest digits that read back to the same
    // double.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    int exp = 0;
    auto epos = sci.find('e');
    std::string_view digits = sci.substr(epos + 1);
    // from_chars takes a minus sign but no plus sign; left in place, the '+' of "1e+06" would make
    // it fail and exp would stay 0.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    // 1000000 is "1e+06" with exponent 6 and stays in this form, while 100000 has exponent 5 and
    // prints as "100000". At the other end 0.0001 prints in full and 0.00001 as "1e-05". The
    // limits also keep the fixed form short enough for buf.
    if (exp < -4 || exp >= 6) return std::string(sci);
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

void describeScalar(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::null: out += "<nil>"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        // Text goes out raw, with no quotes or escapes, so the string "1" and the number 1 look
        // the same in a log line.
        case json::value_t::string: out += v.get_ref<const std::string&>(); break;
        case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case json::value_t::number_float: out += formatFloat(v.get<double>()); break;
        default: out += v.dump(); break;
    }
}

// Walks the value with a stack of its own: what is still to print, last first.
void describe(std::string& out, const json& root, const common::CredentialNames* masked) {
    // The steps own nothing. Their pointers and views refer to the JSON tree, to literals or to
    // kMasked, so the tree must not change during the walk.
    struct Step {
        const json* value;      // a value to print, or null for the text
        std::string_view text;
    };
    std::vector<Step> todo{{&root, {}}};
    while (!todo.empty()) {
        // Copied, not referenced: the pop and the later pushes would leave a reference into the
        // vector dangling.
        Step step = todo.back();
        todo.pop_back();
        if (step.value == nullptr) {
            out += step.text;
            continue;
        }
        const json& v = *step.value;
        if (v.is_array()) {
            out += '[';
            todo.push_back({nullptr, "]"});
            // Pushed from the back so that the first element is popped first. For [1,2] the stack
            // gets "]", 2, " ", 1 and comes out as "1 2]" after the bracket already written.
            for (size_t i = v.size(); i-- > 0;) {
                todo.push_back({&v[i], {}});
                if (i > 0) todo.push_back({nullptr, " "});
            }
        } else if (v.is_object()) {
            out += "map[";
            todo.push_back({nullptr, "]"});
            // The same reversal for members, each pushed as value, colon, key and then the space
            // that goes before it. For {"a":1,"b":2} the first key "a" is pushed last and gets no
            // space, which gives "map[a:1 b:2]".
            for (auto it = v.rbegin(); it != v.rend(); ++it) {
                const std::string& key = it.key();
                // The decision rests on the key alone. A masked value is never pushed, so nothing
                // below it is printed, be it a number, a list or an object.
                if (masked != nullptr && masked->Contains(key)) {
                    todo.push_back({nullptr, kMasked});
                } else {
                    todo.push_back({&it.value(), {}});
                }
                todo.push_back({nullptr, ":"});
                todo.push_back({nullptr, key});
                if (std::next(it) != v.rend()) todo.push_back({nullptr, " "});
            }
        } else {
            describeScalar(out, v);
        }
    }
}

void describe(std::string& out, const MessageData& m) {
    // Doubled braces are fmt's way to write a single literal brace.
    out += fmt::format("{{Role:{} Content:{}}}", m.Role, m.Content);
}

}  // namespace

Result<ReceivedParameterForRequestGPT> DecodeRequest(const json& v) {
    ReceivedParameterForRequestGPT out;
    if (!v.is_object()) return {{}, mismatch(v, "", "ReceivedParameterForRequestGPT")};
    // A request without "data", or with a null one, decodes to an empty record and no error, so
    // callers have to check the fields they need.
    if (auto e = member(v, "data", out.Data, "")) return {{}, e};
    return {std::move(out), {}};
}

Result<ResponseFromGPT> DecodeResponse(const json& v) {
    ResponseFromGPT out;
    if (!v.is_object()) return {{}, mismatch(v, "", "ResponseFromGPT")};
    Error e;
    // The chain stops at the first member that fails, with its error left in e. When several
    // members are wrong, this order decides which one is reported.
    if ((e = member(v, "id", out.Id, "")) || (e = member(v, "object", out.ObjectType, "")) ||
        (e = member(v, "created", out.CreatedTime, "")) || (e = member(v, "model", out.Model, "")) ||
        (e = member(v, "usage", out.UsedToken, "")) || (e = member(v, "choices", out.AnswerList, "")) ||
        (e = member(v, "error", out.ErrorInfo, ""))) {
        return {{}, e};
    }
    return {std::move(out), {}};
}

std::string EncodeRequest(const SendParametersForGPTRequest& p) {
    // ordered_json keeps insertion order; the plain json type sorts its keys and would put
    // "messages" before "model".
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const auto& m : p.Messages) messages.push_back({{"role", m.Role}, {"content", m.Content}});
    nlohmann::ordered_json body = {{"model", p.Model}, {"messages", std::move(messages)}};
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character.
    // The default handler would throw from dump instead.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<json> DecodeObject(std::string_view text) {
    auto [v, err] = mapper::Unmarshal(text);
    if (err) return {{}, err};
    if (!v.is_object()) return {{}, mismatch(v, "", "map")};
    return {std::move(v), {}};
}

const common::CredentialNames& Credentials() {
    // Built once on the first call, which the language makes thread-safe, and constant afterwards,
    // so the returned reference can be shared and kept.
    static const common::CredentialNames names{"session_id", "session", "token", "access_key"};
    return names;
}

std::string Describe(const json& v) {
    std::string out;
    describe(out, v, nullptr);
    return out;
}

std::string Describe(const json& v, const common::CredentialNames& masked) {
    std::string out;
    describe(out, v, &masked);
    return out;
}

std::string Describe(const SendParametersForGPTRequest& p) {
    std::string out = fmt::format("{{Model:{} Messages:[", p.Model);
    for (size_t i = 0; i < p.Messages.size(); ++i) {
        if (i > 0) out += ' ';
        describe(out, p.Messages[i]);
    }
    out += "]}";
    return out;
}

std::string Describe(const ErrorInformation& e) {
    // Details stays null when the member was absent and would print as "<nil>"; an empty map is
    // shown in its place.
    return fmt::format("&{{Code:{} Message:{} Param:{} Details:{}}}", e.Code, e.Message, e.Param,
                       e.Details.is_object() ? Describe(e.Details) : "map[]");
}

std::string Describe(const SaveParameters& p, std::string_view token) {
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    for (const auto& [k, v] : p) entries.emplace_back(k == token ? kMasked : std::string_view(k), v);
    // Masking can move an entry: a token "zz" is last in the map, but as "***" it sorts ahead of
    // names that start with a letter.
    std::sort(entries.begin(), entries.end());
    std::string out = "map[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ' ';
        out += fmt::format("{}:{}", entries[i].first, entries[i].second);
    }
    out += ']';
    return out;
}

}  // namespace brindle::gptcollaboration::types
