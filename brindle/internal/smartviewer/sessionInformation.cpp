/*
 * Converts a connection's place in its meeting to and from its stored name, and reads the user ID
 * and meeting key out of the connection's state.
 */
#include "brindle/internal/smartviewer/sessionInformation.hpp"

namespace brindle::smartviewer {

std::optional<MeetingPosition> ParsePosition(std::string_view text) {
    // Compared with PositionName's own output, so both directions share one spelling; empty text
    // yields no value, not None.
    if (text == PositionName(MeetingPosition::Presenter)) return MeetingPosition::Presenter;
    if (text == PositionName(MeetingPosition::Attendee)) return MeetingPosition::Attendee;
    return std::nullopt;
}

std::string_view PositionName(MeetingPosition position) {
    switch (position) {
        case MeetingPosition::Presenter: return "presenter";
        case MeetingPosition::Attendee: return "attendee";
        case MeetingPosition::None: break;
    }
    return {};
}

namespace sessionInformation {

SessionInformation& Of(Session& session) { return session.ModuleState<SessionInformation>(); }
const SessionInformation& Of(const Session& session) { return session.ModuleState<SessionInformation>(); }

std::string UserIdOrEmpty(const SessionInformation& info) { return info.User ? info.User->UserId : std::string(); }

std::optional<MeetingKey> MeetingOf(const SessionInformation& info) {
    // Tests presence, not emptiness: an ID of "" left after leaving still yields a key, with the
    // kept module.
    if (!info.MeetingId) return std::nullopt;
    return MeetingKey{info.Module, *info.MeetingId};
}

}  // namespace sessionInformation
}  // namespace brindle::smartviewer
