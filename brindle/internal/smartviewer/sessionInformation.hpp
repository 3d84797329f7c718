#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindle/internal/smartviewer/meetingKey.hpp"
#include "brindle/pkg/types/session.hpp"

// What a /vode connection keeps about itself. A field read before it was set
// reports mapper::NotPresent with the field's name in the logs ("user_id",
// "meeting_id", ...).
namespace brindle::smartviewer {

// A connection's place in its meeting; None before a join and after leaving.
enum class MeetingPosition : uint8_t { None, Presenter, Attendee };
// Exactly "presenter" or "attendee" (the names stored in cluster mode); none otherwise.
std::optional<MeetingPosition> ParsePosition(std::string_view text);
// "presenter", "attendee", or empty for None.
std::string_view PositionName(MeetingPosition position);

// The state of one connection. Its own handlers, one message at a time, write
// and read every field, so the fields need no lock of their own. Position alone
// is also written by other connections (a hand-over, under the registry's write
// lock) while the connection reads it without the lock: it is atomic.
struct SessionInformation {
    // Set once, as a whole, when the web application accepts the user.
    struct Login {
        std::string SessionId;  // the user's suite session ID (credential)
        std::string Token;      // the suite's request token (credential)
        std::string UserId;     // the back end's "id"
        bool Guest = false;     // the back end's "user_type" is "guest"
    };
    std::optional<Login> User;

    // The joined meeting: none before the first join, empty after leaving.
    std::optional<std::string> MeetingId;
    std::string Module;  // the payload's "module" of the last successful join; kept after leaving
    std::string DataId;  // the back end's "data_id" of the last join that got that far
    std::atomic<MeetingPosition> Position{MeetingPosition::None};
};

namespace sessionInformation {

// The connection's state, made empty on first use.
SessionInformation& Of(Session& session);
const SessionInformation& Of(const Session& session);

// The user ID, empty before authentication.
std::string UserIdOrEmpty(const SessionInformation& info);

// The meeting the connection joined last (its module and ID; the ID is empty
// after leaving); none before the first join.
std::optional<MeetingKey> MeetingOf(const SessionInformation& info);

}  // namespace sessionInformation
}  // namespace brindle::smartviewer
