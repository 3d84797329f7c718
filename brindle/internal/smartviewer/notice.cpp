#include "brindle/internal/smartviewer/notice.hpp"

#include <mutex>
#include <optional>

#include "brindle/pkg/logger/logger.hpp"

namespace brindle::smartviewer {
namespace {

// Copies the members except those of the user left out. The map key is the
// member's "user_id" (joins register under it), so no key store is read.
void collect(const std::map<std::string, SessionPtr>& members, const std::string& leaveOutId, Recipients& to) {
    for (const auto& [userId, session] : members) {
        if (userId != leaveOutId) to.push_back(session);
    }
}

// Who a notice goes to, read with the lock held; the member counts are logged
// once the lock is released.
struct Collected {
    Recipients to;
    bool found = false;
    size_t attendees = 0;
    size_t presenters = 0;
};

enum class Target { All, Presenter, Attendee };

std::optional<Target> parseTarget(std::string_view target) {
    if (target == "all") return Target::All;
    if (target == "presenter") return Target::Presenter;
    if (target == "attendee") return Target::Attendee;
    return std::nullopt;
}

Collected collectLocked(const Dataset& dataset, const std::string& meetingId, Target target,
                        const std::string& leaveOutId) {
    Collected out;
    auto it = dataset.Meetings.find(meetingId);
    if (it == dataset.Meetings.end()) return out;
    const Meeting& meeting = it->second;
    out.found = true;
    out.attendees = meeting.Attendees.size();
    out.presenters = meeting.Presenters.size();
    out.to.reserve((target != Target::Presenter ? out.attendees : 0) + (target != Target::Attendee ? out.presenters : 0));
    if (target != Target::Presenter) collect(meeting.Attendees, leaveOutId, out.to);
    if (target != Target::Attendee) collect(meeting.Presenters, leaveOutId, out.to);
    return out;
}

template <class... Args>
void debugLine(const std::source_location& where, fmt::format_string<Args...> format, Args&&... args) {
    if (logger::GetWriter("debug") == nullptr) return;  // off unless the server runs in debug mode
    logger::PrintWithCallStack("debug", logger::Layout::Of(format, args...), where);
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

void Deliver(const Recipients& to, const types::Message& message) {
    for (const auto& session : to) session->Write(message);
}

namespace {

// The debug lines of a notice, then the notice itself.
void report(const Collected& c, const std::string& meetingId, Target target, const types::Message& message,
            const std::source_location& where) {
    if (!c.found) {
        debugLine(where, "No meeting found. id: [{}]", meetingId);
        return;
    }
    if (target != Target::Presenter) debugLine(where, "send to attendees: {}", c.attendees);
    if (target != Target::Attendee) debugLine(where, "send to presenters: {}", c.presenters);
    Deliver(c.to, message);
}

}  // namespace

void ToMeeting(Dataset& dataset, const std::string& meetingId, std::string_view target, std::string_view type,
               const mapper::Map& payload, const Session* leaveOut, std::source_location where) {
    auto to = parseTarget(target);
    if (!to) {
        debugLine(where, "target is invalid. target: [{}]", target);
        return;
    }
    std::string leaveOutId;
    if (leaveOut != nullptr) leaveOutId = mapper::GetStringFromSession("user_id", *leaveOut).value;

    // Serialised before the lock is taken: the payload belongs to the caller.
    types::Message message = Envelope(type, payload);
    Collected c;
    {
        std::shared_lock lock(dataset.Mutex);
        c = collectLocked(dataset, meetingId, *to, leaveOutId);
    }
    report(c, meetingId, *to, message, where);
}

void ChangeThenNotify(Dataset& dataset, const std::string& meetingId, const MeetingChange& change,
                      std::string_view target, std::string_view type, const mapper::Map& payload,
                      std::source_location where) {
    auto to = parseTarget(target);
    if (!to) {
        debugLine(where, "target is invalid. target: [{}]", target);
        return;
    }
    types::Message message = Envelope(type, payload);
    Collected c;
    {
        std::unique_lock lock(dataset.Mutex);
        if (auto it = dataset.Meetings.find(meetingId); it != dataset.Meetings.end()) change(it->second);
        c = collectLocked(dataset, meetingId, *to, {});
    }
    report(c, meetingId, *to, message, where);
}

void ToUser(Dataset& dataset, const std::string& userId, std::string_view type, const mapper::Map& payload) {
    ToUser(dataset, userId, Envelope(type, payload));
}

void ToUser(Dataset& dataset, const std::string& userId, const types::Message& message) {
    Recipients to;
    {
        std::shared_lock lock(dataset.Mutex);
        auto it = dataset.Connections.find(userId);
        if (it == dataset.Connections.end()) return;
        to = it->second;
    }
    Deliver(to, message);
}

}  // namespace brindle::smartviewer
