#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

// Which meeting a /vode connection is in. The suite numbers the meetings of
// each of its modules on its own, so a meeting is named by its module and its
// ID together: "cabinet" 7 and "workflow" 7 are two meetings.
namespace brindle::smartviewer {

struct MeetingKey {
    std::string Module;  // the join payload's "module"
    std::string Id;      // the join payload's "id"
    auto operator<=>(const MeetingKey&) const = default;
};

// The key as one text, for Redis keys and channels: "<bytes of module>:<module>:<id>",
// e.g. "7:cabinet:7". Both parts come from clients and may hold any byte; the
// length tells where the module ends, so no two keys share a text.
std::string EncodeMeetingKey(const MeetingKey& key);
// The key an encoded text stands for; none for a text that EncodeMeetingKey
// does not write.
std::optional<MeetingKey> DecodeMeetingKey(std::string_view text);

}  // namespace brindle::smartviewer
