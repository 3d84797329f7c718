#include "brindle/internal/common/mask.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace brindle::common {
namespace {

// Where a level's text comes from.
enum class Source {
    Raw,      // the raw text itself
    String,   // the decoded content of a JSON string inside a level above
    Percent,  // a level above with its "%XX" escapes decoded: a whole text again
};

// One level of text with the raw position of each of its bytes.
struct Level {
    std::string text;
    std::vector<size_t> raw;  // raw[i]: where text[i] starts in the raw text; raw[size]: where it ends
    Source source = Source::Raw;
    // This level or one above was percent-decoded: it is not decoded once more,
    // which bounds the work on a text escaped over and over.
    bool afterPercent = false;

    size_t Raw(size_t i) const { return source == Source::Raw ? i : raw[i]; }
    bool Whole() const { return source != Source::String; }
};

struct Replacement {
    size_t begin;
    size_t end;
    std::string with;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skipBlanks(std::string_view t, size_t i) {
    while (i < t.size() && isBlank(t[i])) ++i;
    return i;
}

// The index after the closing quote of the string that opens at `open` (with
// the quote found there, " or '), or the end of the text when it is cut off.
size_t stringEnd(std::string_view t, size_t open, bool& closed) {
    for (size_t i = open + 1; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == t[open]) {
            closed = true;
            return i + 1;
        }
    }
    closed = false;
    return t.size();
}

// The end of the JSON value that starts at `i`: a string to its closing quote, an
// object or list to its matching bracket (counted, not recursed), a scalar to the
// next delimiter; the end of the text when it is cut off.
size_t valueEnd(std::string_view t, size_t i) {
    if (i >= t.size()) return i;
    bool closed = false;
    if (t[i] == '"') return stringEnd(t, i, closed);
    if (t[i] == '{' || t[i] == '[') {
        size_t depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = stringEnd(t, i, closed);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }
    while (i < t.size() && std::string_view(",}]").find(t[i]) == std::string_view::npos && !isBlank(t[i])) ++i;
    return i;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint32_t> hex4(std::string_view t, size_t i) {
    if (i + 4 > t.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int d = hexDigit(t[i + k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The decoded content of the string text [from, to) of a level, each byte with
// its raw position. A malformed escape stays as it stands.
Level decode(const Level& level, size_t from, size_t to) {
    std::string_view t(level.text);
    Level out;
    out.source = Source::String;
    out.afterPercent = level.afterPercent;
    auto put = [&](std::string_view bytes, size_t at) {
        for (char c : bytes) {
            out.text += c;
            out.raw.push_back(level.Raw(at));
        }
    };
    size_t i = from;
    while (i < to) {
        if (t[i] != '\\' || i + 1 >= to) {
            put(t.substr(i, 1), i);
            ++i;
            continue;
        }
        char e = t[i + 1];
        const char* simple = nullptr;
        switch (e) {
            case '"': simple = "\""; break;
            case '\\': simple = "\\"; break;
            case '/': simple = "/"; break;
            case 'b': simple = "\b"; break;
            case 'f': simple = "\f"; break;
            case 'n': simple = "\n"; break;
            case 'r': simple = "\r"; break;
            case 't': simple = "\t"; break;
            default: break;
        }
        if (simple != nullptr) {
            put(simple, i);
            i += 2;
            continue;
        }
        auto cp = e == 'u' && i + 6 <= to ? hex4(t, i + 2) : std::nullopt;
        if (!cp) {
            put(t.substr(i, 1), i);
            ++i;
            continue;
        }
        size_t next = i + 6;
        uint32_t code = *cp;
        if (code >= 0xD800 && code < 0xDC00 && next + 6 <= to && t[next] == '\\' && t[next + 1] == 'u') {
            if (auto low = hex4(t, next + 2); low && *low >= 0xDC00 && *low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                next += 6;
            }
        }
        std::string bytes;
        appendUTF8(bytes, code);
        put(bytes, i);
        i = next;
    }
    out.raw.push_back(level.Raw(to));
    return out;
}

bool isPercentEscape(std::string_view s, size_t i) {
    return s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0;
}

bool hasPercentEscape(std::string_view s) {
    for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
        if (isPercentEscape(s, i)) return true;
    }
    return false;
}

// The level with its "%XX" escapes decoded and "+" read as a blank, as form and
// query text (and bodies sent percent-encoded) are read; none when the level
// holds no such escape or was decoded already.
std::optional<Level> percentLevel(const Level& level) {
    std::string_view t(level.text);
    if (level.afterPercent || !hasPercentEscape(t)) return std::nullopt;
    Level out;
    out.source = Source::Percent;
    out.afterPercent = true;
    for (size_t i = 0; i < t.size(); ++i) {
        out.raw.push_back(level.Raw(i));
        if (isPercentEscape(t, i)) {
            out.text += static_cast<char>(hexDigit(t[i + 1]) * 16 + hexDigit(t[i + 2]));
            i += 2;
        } else {
            out.text += t[i] == '+' ? ' ' : t[i];
        }
    }
    out.raw.push_back(level.Raw(t.size()));
    return out;
}

std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_.-%+").find(c) != std::string_view::npos;
}

// A string's content is read as JSON text of its own when it starts like an
// object or a list (a "metadata" member), as form text when it has a "=", and
// decoded when it is percent-encoded.
bool looksLikeJSON(std::string_view t) {
    size_t i = skipBlanks(t, 0);
    return i < t.size() && (t[i] == '{' || t[i] == '[');
}

bool mayHoldCredentials(std::string_view t) {
    return looksLikeJSON(t) || t.find('=') != std::string_view::npos || hasPercentEscape(t);
}

// Names in "name: value" text: letters, digits and "_.-", so that "x-token" or
// "tokens" is no "token".
bool isPairNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_.-").find(c) != std::string_view::npos;
}

struct Span {
    size_t begin;
    size_t end;
};

// The value after the name at [begin, end) when a ":" or "=" follows it, the
// name standing in quotes (' or ") or bare: a quoted value's content up to its
// real closing quote, an object or list to its matching bracket, anything else
// up to the next delimiter.
std::optional<Span> pairValue(std::string_view t, size_t begin, size_t end) {
    char quote = begin > 0 ? t[begin - 1] : '\0';
    if ((quote == '\'' || quote == '"') && end < t.size() && t[end] == quote) ++end;
    size_t sep = skipBlanks(t, end);
    if (sep >= t.size() || (t[sep] != ':' && t[sep] != '=')) return std::nullopt;
    size_t v = skipBlanks(t, sep + 1);
    if (v >= t.size()) return std::nullopt;
    if (t[v] == '\'' || t[v] == '"') {
        bool closed = false;
        size_t stop = stringEnd(t, v, closed);
        return Span{v + 1, closed ? stop - 1 : stop};
    }
    if (t[v] == '{' || t[v] == '[') return Span{v, valueEnd(t, v)};
    size_t stop = v;
    // Quotes inside a bare value are part of it.
    while (stop < t.size() && !isBlank(t[stop]) && std::string_view(",;&}])").find(t[stop]) == std::string_view::npos) {
        ++stop;
    }
    return Span{v, stop};
}

class Masker {
public:
    Masker(const CredentialNames& names, std::string_view raw) : names_(names), raw_(raw) {}

    std::string Run() {
        std::vector<Level> todo;
        todo.push_back(Level{std::string(raw_), {}, Source::Raw, false});
        while (!todo.empty()) {
            Level level = std::move(todo.back());
            todo.pop_back();
            const bool jsonLike = level.Whole() || looksLikeJSON(level.text);
            if (jsonLike) scanJSON(level, todo);
            scanForm(level);
            // Text that does not parse may name credentials the way people write them by hand.
            if (jsonLike && !nlohmann::json::accept(level.text)) scanPairs(level);
            if (auto decoded = percentLevel(level)) todo.push_back(std::move(*decoded));
        }
        return apply();
    }

private:
    // Member names and their values; strings that may hold JSON or form text of
    // their own become levels of their own.
    void scanJSON(const Level& level, std::vector<Level>& todo) {
        std::string_view t(level.text);
        size_t i = 0;
        while (i < t.size()) {
            if (t[i] != '"') {
                ++i;
                continue;
            }
            bool closed = false;
            size_t end = stringEnd(t, i, closed);
            size_t contentEnd = closed ? end - 1 : end;
            Level content = decode(level, i + 1, contentEnd);
            size_t colon = skipBlanks(t, end);
            if (closed && colon < t.size() && t[colon] == ':' && names_.Contains(content.text)) {
                size_t value = skipBlanks(t, colon + 1);
                size_t valueStop = valueEnd(t, value);
                std::string quote(raw_.substr(level.Raw(i), level.Raw(i + 1) - level.Raw(i)));
                replace(level.Raw(value), level.Raw(valueStop), quote + std::string(kMasked) + quote);
                i = valueStop;
                continue;
            }
            if (mayHoldCredentials(content.text)) todo.push_back(std::move(content));
            i = end;
        }
    }

    // "name=value" pairs of form and query text.
    void scanForm(const Level& level) {
        std::string_view t(level.text);
        const std::string_view stops = level.Whole() ? "&; \t\r\n,\"" : "&; \t\r\n,";
        for (size_t eq = t.find('='); eq != std::string_view::npos; eq = t.find('=', eq + 1)) {
            size_t start = eq;
            while (start > 0 && isNameByte(t[start - 1])) --start;
            if (start == eq || !names_.Contains(percentDecoded(t.substr(start, eq - start)))) continue;
            size_t stop = eq + 1;
            while (stop < t.size() && stops.find(t[stop]) == std::string_view::npos) ++stop;
            if (stop > eq + 1) replace(level.Raw(eq + 1), level.Raw(stop), std::string(kMasked));
        }
    }

    // "name: value", "name=value", "'name': 'value'" and the like: the value's
    // content becomes "***", its quotes stay.
    void scanPairs(const Level& level) {
        std::string_view t(level.text);
        for (size_t i = 0; i < t.size();) {
            if (!isPairNameByte(t[i]) || (i > 0 && isPairNameByte(t[i - 1]))) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < t.size() && isPairNameByte(t[end])) ++end;
            auto value = names_.Contains(t.substr(i, end - i)) ? pairValue(t, i, end) : std::nullopt;
            i = end;
            if (!value || value->end == value->begin) continue;
            replace(level.Raw(value->begin), level.Raw(value->end), std::string(kMasked));
            // What the value holds goes with it; going on after it keeps the scan linear.
            i = std::max(i, value->end);
        }
    }

    void replace(size_t begin, size_t end, std::string with) {
        replacements_.push_back({begin, end, std::move(with)});
    }

    // Overlapping replacements merge into one over their union; the first one's
    // text stands for it.
    std::string apply() {
        std::sort(replacements_.begin(), replacements_.end(), [](const Replacement& a, const Replacement& b) {
            return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
        });
        std::string out;
        size_t pos = 0;
        for (size_t k = 0; k < replacements_.size();) {
            Replacement r = replacements_[k++];
            while (k < replacements_.size() && replacements_[k].begin < r.end) {
                r.end = std::max(r.end, replacements_[k].end);
                ++k;
            }
            out.append(raw_.substr(pos, r.begin - pos));
            out += r.with;
            pos = r.end;
        }
        out.append(raw_.substr(pos));
        return out;
    }

    const CredentialNames& names_;
    std::string_view raw_;
    std::vector<Replacement> replacements_;
};

}  // namespace

CredentialNames::CredentialNames(std::initializer_list<std::string_view> names) {
    for (auto n : names) names_.emplace_back(n);
}

bool CredentialNames::Contains(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

const CredentialNames& AnyCredentials() {
    static const CredentialNames names{"sessionId", "session_id", "session", "token", "access_key", "password"};
    return names;
}

std::string CredentialNames::MaskText(std::string_view text) const { return Masker(*this, text).Run(); }

void CredentialNames::MaskJSON(nlohmann::json& value) const {
    std::vector<nlohmann::json*> todo{&value};
    while (!todo.empty()) {
        nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (Contains(it.key())) {
                    it.value() = kMasked;
                } else {
                    todo.push_back(&it.value());
                }
            }
        } else if (v->is_array()) {
            for (auto& e : *v) todo.push_back(&e);
        }
    }
}

}  // namespace brindle::common
