/*
 * Writes a meeting key as length-prefixed text and reads it back, refusing whatever the writer
 * would not have produced.
 */
#include "brindle/internal/smartviewer/meetingKey.hpp"

#include <charconv>

namespace brindle::smartviewer {

std::string EncodeMeetingKey(const MeetingKey& key) {
    std::string out = std::to_string(key.Module.size());
    out += ':';
    out += key.Module;
    out += ':';
    out += key.Id;
    return out;
}

std::optional<MeetingKey> DecodeMeetingKey(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    size_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + colon, length);
    // The number must fill everything before the colon, or "7x:" would pass as 7.
    if (ec != std::errc() || end != text.data() + colon) return std::nullopt;
    // std::to_string writes no leading zero: "07:..." is not a key.
    if (text[0] == '0' && colon > 1) return std::nullopt;
    text.remove_prefix(colon + 1);
    // The size test comes first and keeps text[length] in range: "3:ab" leaves 2 bytes for 3.
    if (text.size() <= length || text[length] != ':') return std::nullopt;
    return MeetingKey{std::string(text.substr(0, length)), std::string(text.substr(length + 1))};
}

}  // namespace brindle::smartviewer
