#include "brindle/internal/smartviewer/notice.hpp"

#include <mutex>

#include "brindle/pkg/logger/logger.hpp"

namespace brindle::smartviewer {
namespace {

// Queues the message to every member except those of the user left out. The map
// key is the member's "user_id" (joins register under it), so no key store is read.
void queueTo(const std::map<std::string, SessionPtr>& members, const std::string& leaveOutId,
             const types::Message& message) {
    for (const auto& [userId, session] : members) {
        if (userId != leaveOutId) session->Write(message);
    }
}

template <class... Args>
void debugLine(const std::source_location& where, fmt::format_string<Args...> format, Args&&... args) {
    if (logger::GetWriter("debug") == nullptr) return;  // off unless the server runs in debug mode
    logger::PrintWithCallStack("debug", fmt::format(format, std::forward<Args>(args)...), where);
}

}  // namespace

types::Message Envelope(std::string_view type, const mapper::Map& payload) {
    std::string text = R"({"type":")";
    text += type;
    text += R"(","payload":)";
    text += mapper::Marshal(payload);
    text += '}';
    return types::MakeMessage(std::move(text));
}

types::Message ErrorReply(std::string_view code) {
    return types::MakeMessage(std::string(R"({"type":"RECEIVE_ERROR","payload":{"code":")") + std::string(code) +
                              R"("}})");
}

types::Message AuthInfoReply() {
    static const types::Message reply = types::MakeMessage(R"({"type":"RECEIVE_AUTH_INFO"})");
    return reply;
}

types::Message EmptyMeetingInfoReply() {
    static const types::Message reply =
        types::MakeMessage(R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})");
    return reply;
}

void ToMeeting(Dataset& dataset, const std::string& meetingId, std::string_view target, std::string_view type,
               const mapper::Map& payload, const Session* leaveOut, std::source_location where) {
    if (target != "all" && target != "presenter" && target != "attendee") {
        debugLine(where, "target is invalid. target: [{}]", target);
        return;
    }
    std::string leaveOutId;
    if (leaveOut != nullptr) leaveOutId = mapper::GetStringFromSession("user_id", *leaveOut).value;

    // Serialised before the lock is taken: the payload belongs to the caller.
    types::Message message = Envelope(type, payload);

    std::shared_lock lock(dataset.Mutex);
    auto it = dataset.Meetings.find(meetingId);
    if (it == dataset.Meetings.end()) {
        debugLine(where, "No meeting found. id: [{}]", meetingId);
        return;
    }
    const Meeting& meeting = it->second;
    if (target != "presenter") {
        debugLine(where, "send to attendees: {}", meeting.Attendees.size());
        queueTo(meeting.Attendees, leaveOutId, message);
    }
    if (target != "attendee") {
        debugLine(where, "send to presenters: {}", meeting.Presenters.size());
        queueTo(meeting.Presenters, leaveOutId, message);
    }
}

void ToUser(Dataset& dataset, const std::string& userId, std::string_view type, const mapper::Map& payload) {
    ToUser(dataset, userId, Envelope(type, payload));
}

void ToUser(Dataset& dataset, const std::string& userId, const types::Message& message) {
    std::shared_lock lock(dataset.Mutex);
    auto it = dataset.Connections.find(userId);
    if (it == dataset.Connections.end()) return;
    for (const auto& session : it->second) session->Write(message);
}

}  // namespace brindle::smartviewer
