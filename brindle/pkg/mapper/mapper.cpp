/*
 * Decodes JSON text into a value tree, reads typed fields out of it and writes it back as compact
 * text. Unmarshal feeds the parser's events through a builder that counts nesting and turns
 * integers into doubles; Marshal walks the finished tree recursively. The getters share one
 * lookup, which reports a missing key, and then add their own type check. Failures come back as
 * error values with fixed texts, which the tests compare word for word.
 */
#include "brindle/pkg/mapper/mapper.hpp"

#include <charconv>
#include <cmath>

namespace brindle::mapper {
namespace {

// MapT is Map or const Map, so one body serves both kinds of caller. The pointer leads into `m`
// and is good only while that element exists. A value that is not an object is reported like a
// missing key.
template <class MapT>
Result<MapT*> getValue(std::string_view key, MapT& m) {
    if (m.is_object()) {
        auto it = m.find(key);
        if (it != m.end()) return {&*it, {}};
    }
    return {nullptr, NotPresent(key)};
}

Error typeError(std::string_view key, std::string_view what) {
    return Error(fmt::format("key [{}] is not {}.", key, what));
}

// Uses std::to_chars for the shortest digits that read back the same, so 1.0 becomes "1", where
// the library's own dump would give "1.0". JSON has no NaN or infinity, hence null.
void writeNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    std::to_chars_result r;
    // Very small and very large values take an exponent: 1e21 gives "1e+21" and 1e-7 gives
    // "1e-07", while 1e20 is still written out in full. Zero must be excluded, as it is below 1e-6
    // too. These limits also keep the fixed form well within the buffer.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    }
    out.append(buf, r.ptr);
}

void write(std::string& out, const Map& v) {
    switch (v.type()) {
        case Map::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                // Wrapping the key in a Map lets the library quote and escape it. The replace
                // handler substitutes invalid UTF-8, where the default handler would throw.
                out += Map(it.key()).dump(-1, ' ', false, Map::error_handler_t::replace);
                out.push_back(':');
                write(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case Map::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                write(out, e);
            }
            out.push_back(']');
            break;
        }
        case Map::value_t::number_float:
            writeNumber(out, v.get<double>());
            break;
        // Strings, booleans, null and integers set by code land here; the library's own text for
        // them is already compact.
        default:
            out += v.dump(-1, ' ', false, Map::error_handler_t::replace);
    }
}

// Builds the decoded value as nlohmann's own DOM builder does, with two changes:
// integers become doubles, and an object or array that would open one level too
// deep ends the parse (a SAX handler returning false stops the parser at once).
class depthLimitedBuilder {
public:
    depthLimitedBuilder(Map& root, size_t maxDepth) : dom_(root, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

    bool tooDeep = false;

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    // The parser reports whole numbers through these two calls. Beyond 2^53 the conversion may
    // round to a neighbouring double.
    bool number_integer(Map::number_integer_t v) { return dom_.number_float(static_cast<double>(v), {}); }
    bool number_unsigned(Map::number_unsigned_t v) { return dom_.number_float(static_cast<double>(v), {}); }
    bool number_float(Map::number_float_t v, const Map::string_t& s) { return dom_.number_float(v, s); }
    bool string(Map::string_t& v) { return dom_.string(v); }
    bool binary(Map::binary_t& v) { return dom_.binary(v); }
    bool key(Map::string_t& v) { return dom_.key(v); }
    // open() runs first, so a level that is refused never reaches the DOM builder.
    bool start_object(size_t n) { return open() && dom_.start_object(n); }
    bool start_array(size_t n) { return open() && dom_.start_array(n); }
    bool end_object() { return close() && dom_.end_object(); }
    bool end_array() { return close() && dom_.end_array(); }
    bool parse_error(size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
        return dom_.parse_error(pos, token, e);
    }

private:
    // Counts the levels open at this moment, not the containers seen: with a limit of 2,
    // "[[1],[2]]" goes 1, 2, 1, 2, 1, 0 and passes. tooDeep records why the parse was stopped,
    // which a plain false could not tell.
    bool open() {
        if (++depth_ <= maxDepth_) return true;
        tooDeep = true;
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Map> dom_;
    size_t maxDepth_;
    size_t depth_ = 0;
};

}  // namespace

std::string TypeName(const Map& v) {
    switch (v.type()) {
        case Map::value_t::string: return "text";
        case Map::value_t::boolean: return "boolean";
        case Map::value_t::number_integer:
        case Map::value_t::number_unsigned:
        case Map::value_t::number_float: return "number";
        case Map::value_t::array: return "list";
        case Map::value_t::object: return "map";
        default: return "null";
    }
}

// A key that holds null is present, so it yields the type error and not the missing-key one.
Result<std::string> GetStringFromMap(std::string_view key, const Map& m) {
    auto [v, err] = getValue(key, m);
    if (err) return {{}, err};
    if (!v->is_string()) return {{}, typeError(key, "string")};
    return {v->get<std::string>(), {}};
}

Result<double> GetNumberFromMap(std::string_view key, const Map& m) {
    auto [v, err] = getValue(key, m);
    if (err) return {0, err};
    if (!v->is_number()) return {0, typeError(key, "number")};
    return {v->get<double>(), {}};
}

Result<bool> GetBooleanFromMap(std::string_view key, const Map& m) {
    auto [v, err] = getValue(key, m);
    if (err) return {false, err};
    if (!v->is_boolean()) return {false, typeError(key, "boolean")};
    return {v->get<bool>(), {}};
}

template <class MapT>
Result<MapT*> getMap(std::string_view key, MapT& m) {
    auto [v, err] = getValue(key, m);
    if (err) return {nullptr, err};
    // Unlike the other type errors, this one also names the type found, as in "key [data] is not
    // map. text".
    if (!v->is_object()) return {nullptr, Error(fmt::format("key [{}] is not map. {}", key, TypeName(*v)))};
    return {v, {}};
}

template <class MapT>
Result<MapT*> getArray(std::string_view key, MapT& m) {
    auto [v, err] = getValue(key, m);
    if (err) return {nullptr, err};
    if (!v->is_array()) return {nullptr, typeError(key, "array")};
    return {v, {}};
}

Result<Map*> GetMapFromMap(std::string_view key, Map& m) { return getMap(key, m); }
Result<const Map*> GetMapFromMap(std::string_view key, const Map& m) { return getMap(key, m); }
Result<Map*> GetArrayFromMap(std::string_view key, Map& m) { return getArray(key, m); }
Result<const Map*> GetArrayFromMap(std::string_view key, const Map& m) { return getArray(key, m); }

Error NotPresent(std::string_view key) { return Error(fmt::format("key [{}] is not present.", key)); }

Result<std::string> GetStringFromSession(std::string_view key, const Session& s) {
    auto v = s.Keys().Get(std::string(key));
    if (!v) return {{}, NotPresent(key)};
    // The pointer form of any_cast returns null for another type or an empty any, where the value
    // form would throw.
    if (const auto* str = std::any_cast<std::string>(&*v)) return {*str, {}};
    return {{}, typeError(key, "string")};
}

Result<Map> Unmarshal(std::string_view text, size_t maxDepth) {
    Map m;
    depthLimitedBuilder builder(m, maxDepth);
    // Strict mode refuses anything but whitespace after the value, such as the x in {"a":1}x.
    bool ok = Map::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true);
    // Must come before the check of `ok`, which is false in this case too and would hide the more
    // exact message.
    if (builder.tooDeep) return {{}, Error(fmt::format("invalid JSON: nested deeper than {} levels", maxDepth))};
    if (!ok) return {{}, Error("invalid JSON")};
    return {std::move(m), {}};
}

std::string Marshal(const Map& v) {
    std::string out;
    write(out, v);
    return out;
}

}  // namespace brindle::mapper
