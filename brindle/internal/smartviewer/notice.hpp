#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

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

// Every notice follows one rule: its recipients are copied out of the registry
// under the lock (in the same acquisition as the state change it announces, if
// any), and it is queued to them after the lock is released. So whoever has
// received a notice finds its change stored, and a joiner, registered and given
// the stored state under one acquisition, either sees the change in that state
// or is among the change's recipients.
using Recipients = std::vector<SessionPtr>;

// Queues the message to each recipient in order. Never called with the lock held.
void Deliver(const Recipients& to, const types::Message& message);

// Who in a meeting a notice goes to; All serves the attendees first.
enum class Target { All, Presenter, Attendee };
// Exactly "all", "presenter" or "attendee" (the names stored and published in
// cluster mode); none otherwise.
std::optional<Target> ParseTarget(std::string_view text);
std::string_view TargetName(Target target);

// Sends one notice to a meeting's presenters, attendees or all of them, leaving
// out every connection of leaveOut's user when one is given (the members of the
// empty user ID are always left out). Must be called without the dataset's lock;
// its debug lines carry `where`, the position of the code that asked for the notice.
void ToMeeting(Dataset& dataset, const MeetingKey& meeting, Target target, std::string_view type,
               const mapper::Map& payload, const Session* leaveOut = nullptr,
               std::source_location where = std::source_location::current());

// A change of a meeting's stored state: one member of the view state
// ("pane", "freehandMemo", "pointer.<member>") or "inSession", and its value.
// In cluster mode the same change is stored in Redis and sent to other nodes.
struct StateChange {
    std::string field;
    mapper::Map value;
};
void ApplyChange(Meeting& meeting, const StateChange& change);

// ToMeeting for a state change: the change is applied and the recipients are
// read under one acquisition of the write lock, then the notice is queued.
// Nothing is changed or sent when the meeting is not registered.
void ChangeThenNotify(Dataset& dataset, const MeetingKey& meeting, StateChange change, Target target,
                      std::string_view type, const mapper::Map& payload,
                      std::source_location where = std::source_location::current());

// ToMeeting for a change that several members may make at once (the presenter's
// hand-over): the change is made and the notice queued to its recipients in one
// acquisition of the write lock, so that everybody learns of such changes in the
// order they were made; queuing never blocks. False, with nothing changed or
// sent, when the meeting is not registered.
bool ChangeInOrderThenNotify(Dataset& dataset, const MeetingKey& meeting,
                             const std::function<void(Meeting&)>& change, Target target, std::string_view type,
                             const mapper::Map& payload,
                             std::source_location where = std::source_location::current());

// The members of a target but those of the user left out, read with the lock
// held; attendees first.
// seq > 0 (a notice from another node): members whose stored view is not older
// are skipped; joiners keep it for after their view (0: a local notice, kept always).
void CollectLocked(Meeting& meeting, Target target, const std::string& leaveOutId, uint64_t seq,
                   const types::Message& message, Recipients& to);

// Sends one notice to every connection of a user, in the order they authenticated.
// Must be called without the dataset's lock.
void ToUser(Dataset& dataset, const std::string& userId, std::string_view type, const mapper::Map& payload);
// The same with a message built once for several users.
void ToUser(Dataset& dataset, const std::string& userId, const types::Message& message);

}  // namespace brindle::smartviewer
