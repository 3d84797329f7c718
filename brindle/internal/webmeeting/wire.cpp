/*
 * Turns JSON text into maps and maps back into compact JSON, and passes query escaping on to the
 * HTTP client's helpers. Both Marshal overloads walk the value's strings before serialising, so
 * one bad byte gives an error and no partial text. Members that arrive already serialised are
 * spliced in verbatim, which keeps their inner field order but leaves their validity to the
 * caller. Nothing here holds state between calls.
 */
#include "brindle/internal/webmeeting/wire.hpp"

#include <fmt/format.h>

#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting::wire {
namespace {

// Length of the UTF-8 sequence at text[i], or 0 when it is not valid.
size_t utf8Length(std::string_view text, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
    // and is never read past.
    auto cont = [&](size_t k) { return k < text.size() && (at(k) & 0xC0) == 0x80; };
    unsigned char c = at(i);
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && at(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && at(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && at(i + 1) < 0x90) return 0;
        // Anything from F4 90 upwards would lie beyond U+10FFFF, the last code point.
        if (c == 0xF4 && at(i + 1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

Error checkUTF8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8Length(text, i);
        // The index reported is that of the sequence's first byte: for "a" followed by E2 82 it is
        // 1, with 0xE2, though the missing byte is the third.
        if (n == 0) {
            return Error(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i,
                                     static_cast<unsigned char>(text[i])));
        }
        i += n;
    }
    return {};
}

Error checkStrings(const Map& v) {
    if (v.is_string()) return checkUTF8(v.get_ref<const std::string&>());
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Keys are written out as strings too, so they need the same check as values.
            if (auto err = checkUTF8(it.key())) return err;
            if (auto err = checkStrings(it.value())) return err;
        }
    } else if (v.is_array()) {
        for (const auto& e : v) {
            if (auto err = checkStrings(e)) return err;
        }
    }
    return {};
}


}  // namespace

Result<Map> DecodeObject(std::string_view text) {
    auto [m, err] = mapper::Unmarshal(text);
    if (err) return {{}, err};
    if (m.is_null()) return {Map::object(), {}};
    if (!m.is_object()) return {{}, Error(fmt::format("cannot decode a JSON {} into a map", mapper::TypeName(m)))};
    return {std::move(m), {}};
}

Result<std::string> Marshal(const Map& value) {
    if (auto err = checkStrings(value)) return {{}, err};
    return {mapper::Marshal(value), {}};
}

std::string WriteObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    std::string out = "{";
    for (const auto& [name, json] : members) {
        // A size above 1 means a member already follows the opening brace, so no comma leads or
        // trails.
        if (out.size() > 1) out.push_back(',');
        out += mapper::Marshal(Map(std::string(name)));
        out.push_back(':');
        out += json;
    }
    out.push_back('}');
    return out;
}

Result<std::string> Marshal(const Object& object) {
    if (auto err = checkStrings(object.Members)) return {{}, err};
    std::string out = "{";
    auto append = [&](const std::string& name, const std::string& json) {
        if (out.size() > 1) out.push_back(',');
        out += mapper::Marshal(Map(name));
        out.push_back(':');
        out += json;
    };
    // Merge the two sorted sequences; a raw member wins over a plain one of the same name.
    auto plain = object.Members.begin();
    auto raw = object.Raw.begin();
    while (plain != object.Members.end() || raw != object.Raw.end()) {
        // With plain members a, c and raw members b, c, this writes plain a, raw b, then raw c,
        // and steps over plain c. Both sides must be sorted bytewise for this to hold.
        if (raw == object.Raw.end() || (plain != object.Members.end() && plain.key() < raw->first)) {
            append(plain.key(), mapper::Marshal(plain.value()));
            ++plain;
        } else {
            if (plain != object.Members.end() && plain.key() == raw->first) ++plain;
            append(raw->first, raw->second);
            ++raw;
        }
    }
    out.push_back('}');
    return {std::move(out), {}};
}

std::string QueryEscape(std::string_view text) { return httpClient::QueryEscape(text); }

Result<std::string> QueryUnescape(std::string_view text) { return httpClient::QueryUnescape(text); }

}  // namespace brindle::webmeeting::wire
