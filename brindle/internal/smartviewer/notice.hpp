#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "brindle/internal/smartviewer/dataset.hpp"
#include "brindle/pkg/mapper/mapper.hpp"
#include "brindle/pkg/types/session.hpp"

// Outgoing messages: the {"type","payload"} envelope, the fixed replies and the
// notices to a meeting or a user. A notice is serialised once and the same
// Message is queued to every recipient.
namespace brindle::smartviewer {

// {"type":"<type>","payload":<payload JSON>}
types::Message Envelope(std::string_view type, const mapper::Map& payload);
// {"type":"RECEIVE_ERROR","payload":{"code":"<code>"}}
types::Message ErrorReply(std::string_view code);
// {"type":"RECEIVE_AUTH_INFO"}
types::Message AuthInfoReply();
// {"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"} for a meeting without sync information.
types::Message EmptyMeetingInfoReply();

// Sends one notice to a meeting's "presenter"s, "attendee"s or "all" (attendees
// first), leaving out every connection of leaveOut's user when one is given.
// Must be called without the dataset's lock; its debug lines carry `where`, the
// position of the code that asked for the notice.
void ToMeeting(Dataset& dataset, const std::string& meetingId, std::string_view target, std::string_view type,
               const mapper::Map& payload, const Session* leaveOut = nullptr,
               std::source_location where = std::source_location::current());

// Sends one notice to every connection of a user, in the order they authenticated.
void ToUser(Dataset& dataset, const std::string& userId, std::string_view type, const mapper::Map& payload);
// The same with a message built once for several users.
void ToUser(Dataset& dataset, const std::string& userId, const types::Message& message);

}  // namespace brindle::smartviewer
