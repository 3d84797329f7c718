// Relaying the presenter's pointer, view and memos, and keeping the latest view state.
#include <mutex>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/pkg/types/toInt.hpp"

namespace brindle::smartviewer {
namespace {

using mapper::Map;

Error notObject(const std::string& name) { return common::ErrorWithLogf("\"{}\" is not object.", name); }
Error notNumber(const std::string& name) { return common::ErrorWithLogf("\"{}\" is not number.", name); }
Error notString(const std::string& name) { return common::ErrorWithLogf("\"{}\" is not string.", name); }
Error missing() { return common::ErrorWithLog("Parameters are missing."); }

// The meeting of a presenter's connection, or the error that refuses the message.
Result<MeetingKey> presenterMeeting(const Session& session) {
    // The meeting is looked up before the role, so a connection outside a meeting is refused for
    // the missing meeting and not for being no presenter.
    const SessionInformation& info = sessionInformation::Of(session);
    std::optional<MeetingKey> meeting = sessionInformation::MeetingOf(info);
    if (!meeting) return {{}, common::ErrorWithLog(mapper::NotPresent("meeting_id").Text())};
    if (!isPresenter(session)) {
        return {{}, common::ErrorWithLogf("{} is not presenter.", sessionInformation::UserIdOrEmpty(info))};
    }
    return {std::move(*meeting), {}};
}

// Call it without holding dataset.Mutex: it takes that lock itself, and locking it again on the
// same thread is undefined behaviour.
void logSyncInformation(Dataset& dataset, const MeetingKey& meeting) {
    // Tested first, so that with tracing off a pointer move costs neither the lock nor the
    // formatting of the whole view.
    if (!common::webSocketTraceOn()) return;
    std::string sync;
    {
        // A shared lock is enough for reading. The view is turned into text inside this block
        // because the iterator and what it points to may change once the lock is released; the
        // output itself waits until after it.
        std::shared_lock lock(dataset.Mutex);
        auto it = dataset.Meetings.find(meeting);
        sync = FormatValue(it == dataset.Meetings.end() ? Map::object() : it->second.SyncInformation);
    }
    common::OutputWebSocketLogf("meeting: [{}] SyncInformation: [{}]", meeting.Id, sync);
}

// Keeps only the named number members of an object, each counted; `integral`
// ones are truncated toward zero. Returns how many were counted.
Result<int> keepNumbers(const std::string& name, Map& object, std::initializer_list<std::string_view> counted,
                        std::initializer_list<std::string_view> integral = {},
                        std::initializer_list<std::string_view> optional = {}) {
    // Works in place and stops at the first error, so a failed call can leave the object with some
    // members already erased or truncated. Callers must then drop the payload.
    if (!object.is_object()) return {0, notObject(name)};
    auto among = [](std::initializer_list<std::string_view> set, const std::string& key) {
        return std::find(set.begin(), set.end(), key) != set.end();
    };
    int count = 0;
    for (auto it = object.begin(); it != object.end();) {
        const std::string& key = it.key();
        bool isCounted = among(counted, key);
        // Unknown members are erased before the type check, so an extra string does no harm while
        // a known member of the wrong type fails the call. With r, g, b counted and integral and a
        // optional, {"r": 1.9, "g": 2, "b": 3, "a": 0.5, "z": "x"} becomes {"r": 1, "g": 2, "b":
        // 3, "a": 0.5} and returns 3.
        if (!isCounted && !among(optional, key)) {
            // Erasing invalidates the iterator and the key reference taken from it; the returned
            // iterator already stands on the next member, hence the continue past the increment.
            it = object.erase(it);
            continue;
        }
        if (!it->is_number()) return {0, notNumber(key)};
        if (among(integral, key)) *it = types::ToInt(*it).first;
        count += isCounted ? 1 : 0;
        ++it;
    }
    return {count, {}};
}

// Drops every payload member but `keep`.
void keepOnly(Map& payload, std::string_view keep) {
    for (auto it = payload.begin(); it != payload.end();) {
        it = it.key() == keep ? std::next(it) : payload.erase(it);
    }
}

// Stores one member of the view state and relays the notice to the attendees.
void storeThenRelay(Dataset& dataset, const MeetingKey& meeting, const char* member, Map value,
                    std::string_view type, const Map& notice) {
    ChangeThenNotify(dataset, meeting, {member, std::move(value)}, Target::Attendee, type, notice);
}

// The payload must already be checked and reduced, as it is sent on as the notice unchanged, while
// its one member also becomes the stored value.
Error relayPointer(Dataset& dataset, const MeetingKey& meeting, std::string_view type, const std::string& member,
                   const Map& payload) {
    auto it = payload.find(member);
    Map value = it != payload.end() ? *it : Map();
    // Each pointer member is stored under its own name, such as "pointer.color", so a change of
    // colour leaves the stored position, size level and status alone.
    ChangeThenNotify(dataset, meeting, {"pointer." + member, std::move(value)}, Target::Attendee, type, payload);
    // Follows the change so that the traced view can include it, and takes the lock afresh.
    logSyncInformation(dataset, meeting);
    return {};
}

// A pointer member that is an object of numbers: which members count (all must
// be present), which become integers, which may be present but do not count.
struct NumberObject {
    std::string name;
    // These lists do not own their elements: they point to arrays that live as long as the braces
    // at the call. A NumberObject must not be kept beyond that call.
    std::initializer_list<std::string_view> counted;
    std::initializer_list<std::string_view> integral;
    std::initializer_list<std::string_view> optional;
};

// Shared path of the colour and position messages. The payload is trimmed in place and then serves
// as the notice; on any error it returns before something is stored or relayed.
Error relayPointerObject(Dataset& dataset, const SessionPtr& session, Payload& payload, const NumberObject& spec,
                         std::string_view type) {
    auto [meeting, err] = presenterMeeting(*session);
    if (err) return err;
    keepOnly(payload, spec.name);
    int count = 0;
    // An absent member leaves the count at 0 and is reported as missing parameters, whereas a
    // present one that is not an object gets its own error from keepNumbers.
    if (auto it = payload.find(spec.name); it != payload.end()) {
        auto [n, nerr] = keepNumbers(spec.name, *it, spec.counted, spec.integral, spec.optional);
        if (nerr) return nerr;
        count = n;
    }
    // Keys of an object are unique, so reaching the size of the list means that all required
    // members are there. A colour with r, g and a counts 2 of 3 and is refused, since a does not
    // count.
    if (count < static_cast<int>(spec.counted.size())) return missing();
    return relayPointer(dataset, meeting, type, spec.name, payload);
}

}  // namespace

// Sets one member below "pointer" and keeps its siblings, creating the object on first use. It
// takes no lock, so a caller working on a shared view must hold one.
void updatePointerSyncInformation(Map& sync, const std::string& member, Map value) {
    if (!sync.contains("pointer")) sync["pointer"] = Map::object();
    auto [pointer, err] = mapper::GetMapFromMap("pointer", sync);
    if (err) {
        // The caller is not told: the failure is logged, the new value is dropped and the view
        // stays as it was.
        logger::Output("error", err.Text());
        return;
    }
    (*pointer)[member] = std::move(value);
}

Error changePointerColor(Dataset& dataset, const SessionPtr& session, Payload& payload) {
    // Only r, g and b are truncated to integers; a is optional and keeps its fraction.
    return relayPointerObject(dataset, session, payload, {"color", {"r", "g", "b"}, {"r", "g", "b"}, {"a"}},
                              "PresenterPointer/RECEIVE_CHANGE_POINTER_COLOR");
}

Error changePointerPosition(Dataset& dataset, const SessionPtr& session, Payload& payload) {
    // No integral members here, so fractions of x and y reach the attendees and the stored view.
    return relayPointerObject(dataset, session, payload, {"position", {"x", "y"}, {}, {}},
                              "PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION");
}

Error changePointerSize(Dataset& dataset, const SessionPtr& session, Payload& payload) {
    auto [meeting, err] = presenterMeeting(*session);
    if (err) return err;
    auto sizeLevel = mapper::GetNumberFromMap("sizeLevel", payload);
    if (sizeLevel.err) return common::ErrorWithLog(sizeLevel.err.Text());
    // The notice is built anew, so other members of the payload are not passed on. A size level of
    // 3.8 is sent and stored as 3.
    Map notice = {{"sizeLevel", types::ToInt(Map(sizeLevel.value)).first}};
    return relayPointer(dataset, meeting, "PresenterPointer/RECEIVE_CHANGE_POINTER_SIZE_LEVEL", "sizeLevel", notice);
}

Error changePointerStatus(Dataset& dataset, const SessionPtr& session, Payload& payload) {
    auto [meeting, err] = presenterMeeting(*session);
    if (err) return err;
    auto isActive = mapper::GetBooleanFromMap("isActive", payload);
    if (isActive.err) return common::ErrorWithLog(isActive.err.Text());
    Map notice = {{"isActive", isActive.value}};
    return relayPointer(dataset, meeting, "PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS", "isActive", notice);
}

// Fills two results in one pass: the payload, trimmed to the known members, becomes the notice,
// and the pane collects the part that is stored. File and page number go into the notice but not
// into the pane.
Error updateSharedDocument(Dataset& dataset, const SessionPtr& session, Payload& payload) {
    auto [meeting, err] = presenterMeeting(*session);
    if (err) return err;
    Map pane = Map::object();
    int count = 0;
    for (auto it = payload.begin(); it != payload.end();) {
        const std::string& key = it.key();
        if (key == "scale" || key == "fileNumber" || key == "pageNumber") {
            if (!it->is_number()) return notNumber(key);
            if (key == "scale") {
                pane[key] = *it;
            } else {
                *it = types::ToInt(*it).first;
            }
            ++count;
        } else if (key == "fitMode") {
            if (!it->is_string()) return notString(key);
            pane[key] = *it;
            ++count;
        } else if (key == "position" || key == "sharedResolution") {
            // keepNumbers trims the payload's own object first, so the copy put into the pane
            // below holds just the two named numbers. Each of them counts, which makes these
            // objects worth up to 2.
            auto [n, nerr] = keepNumbers(key, *it, key == "position" ? std::initializer_list<std::string_view>{"x", "y"}
                                                                     : std::initializer_list<std::string_view>{"width", "height"});
            if (nerr) return nerr;
            pane[key] = *it;
            count += n;
        } else {
            it = payload.erase(it);
            continue;
        }
        ++it;
    }
    // Eight is the full set: scale, fileNumber, pageNumber and fitMode give 4, position and
    // sharedResolution 2 each. A position without y yields 7 and nothing is stored or relayed.
    if (count < 8) return missing();
    storeThenRelay(dataset, meeting, "pane", std::move(pane), "DocumentViewer/Pane/RECEIVE_UPDATE_SHARED_DOCUMENT",
                   payload);
    logSyncInformation(dataset, meeting);
    return {};
}

// Unlike the pointer and document messages this one does not ask for the presenter: a user of the
// meeting who is not a guest may send it.
Error updateSharedMemo(Dataset& dataset, const SessionPtr& session, Payload& payload, MemoMode mode) {
    const SessionInformation& info = sessionInformation::Of(*session);
    if (!info.User) return common::ErrorWithLog(mapper::NotPresent("user_id").Text());
    const std::string& userId = info.User->UserId;
    if (info.User->Guest) {
        return common::ErrorWithLogf("flash share user can't update shared memo. id: [{}]", userId);
    }
    const std::optional<MeetingKey> meeting = sessionInformation::MeetingOf(info);
    if (!meeting) return common::ErrorWithLog(mapper::NotPresent("meeting_id").Text());

    // The body member of the other mode matches no branch below and is erased like an unknown one,
    // so an add message does not carry fabricNames along.
    const std::string_view bodyMember = mode == MemoMode::Add ? "fabricData" : "fabricNames";
    int count = 0;
    for (auto it = payload.begin(); it != payload.end();) {
        const std::string& key = it.key();
        if (key == "owner") {
            if (!it->is_object()) return notObject(key);
            if (auto id = it->find("id"); id != it->end()) {
                // The type test must come first, as get_ref throws when the value is not a string.
                if (!id->is_string() || id->get_ref<const std::string&>() != userId) {
                    return common::ErrorWithLogf("\"{}\" is invalid.", "id");
                }
                ++count;
            }
            if (auto name = it->find("name"); name != it->end()) {
                if (!name->is_string()) return notString("name");
                ++count;
            }
        } else if (key == "module" || key == "dataId" || key == "id" || (key == "fabricData" && key == bodyMember)) {
            if (!it->is_string()) return notString(key);
            ++count;
        } else if (key == "fabricNames" && key == bodyMember) {
            if (!it->is_array()) return common::ErrorWithLogf("\"{}\" is not array.", key);
            ++count;
        } else if (key == "fileNumber" || key == "pageNumber") {
            // Whether the value is acceptable is decided by the conversion's second result, not by
            // is_number as for the shared document, and the payload then carries the converted
            // integer.
            auto [n, ok] = types::ToInt(*it);
            if (!ok) return common::ErrorWithLogf("\"{}\" is invalid. {} : {}", key, FormatValue(*it), mapper::TypeName(*it));
            *it = n;
            ++count;
        } else {
            it = payload.erase(it);
            continue;
        }
        ++it;
    }
    if (count < 6) return missing();
    // No state change is handed over here: memos are relayed, while the view state gets only their
    // visibility, from togglePresenterMemoVisibility.
    ToMeeting(dataset, *meeting, Target::All,
              mode == MemoMode::Add ? "FreehandMemo/RECEIVE_ADD_FREEHAND_MEMO" : "FreehandMemo/RECEIVE_DELETE_FREEHAND_MEMO",
              payload, session.get());
    return {};
}

Error togglePresenterMemoVisibility(Dataset& dataset, const SessionPtr& session, Payload& payload) {
    auto [meeting, err] = presenterMeeting(*session);
    if (err) return err;
    auto visibility = mapper::GetBooleanFromMap("visibility", payload);
    if (visibility.err) return common::ErrorWithLog(visibility.err.Text());
    Map notice = {{"visibility", visibility.value}};
    // The same object is both stored and sent, so "freehandMemo" holds {"visibility": true} or
    // {"visibility": false}. It is copied for storing, which leaves the notice intact.
    storeThenRelay(dataset, meeting, "freehandMemo", notice,
                   "FreehandMemo/RECEIVE_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", notice);
    return {};
}

}  // namespace brindle::smartviewer
