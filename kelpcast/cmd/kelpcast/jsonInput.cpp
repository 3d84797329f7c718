#include "jsonInput.hpp"

#include <fmt/format.h>

namespace kelpcast {
namespace {

using nlohmann::json;

// Builds the document like the library's own parser and stops at the first
// container that would open deeper than the cap, before reading any further.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(json& out) : dom_(out, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(json::string_t& v) { return dom_.key(v); }
    bool end_object() { --depth_; return dom_.end_object(); }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() { --depth_; return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool TooDeep() const { return tooDeep_; }

private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) tooDeep_ = true;
        return !tooDeep_;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    size_t depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

ParsedJson parseJsonInput(std::string_view text, std::string_view what) {
    // The library's reader takes a NUL byte for the end of the input and would
    // accept whatever follows it; JSON text has no raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) return {json(), Error(fmt::format("{} is not valid JSON", what))};
    json out;
    DepthLimitedBuilder builder(out);
    if (json::sax_parse(text, &builder, json::input_format_t::json, true, false)) return {std::move(out), {}};
    if (builder.TooDeep()) {
        return {json(), Error(fmt::format("{} nests deeper than {} levels", what, kMaxJsonDepth)), true};
    }
    return {json(), Error(fmt::format("{} is not valid JSON", what))};
}

bool hasControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace kelpcast
