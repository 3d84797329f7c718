#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brindle/internal/smartviewer/dataset.hpp"
#include "brindle/pkg/mapper/mapper.hpp"
#include "brindle/pkg/types/error.hpp"
#include "brindle/pkg/types/session.hpp"

// The message handlers of /vode. Each takes the registry, the sending connection
// and the message's payload (which it may clean in place) and returns an error,
// empty on success. Handlers that ask the web application are coroutines.
namespace brindle::smartviewer {

using Payload = mapper::Map;

// Calls the handler of the message type.
boost::asio::awaitable<Error> Action(Dataset& dataset, SessionPtr session, Payload& payload, const std::string& type);

// Authentication.
struct SessionCredentials {
    std::string sessionId;
    std::string token;
};
Result<SessionCredentials> getSession(const Payload& payload);
boost::asio::awaitable<Error> auth(Dataset& dataset, SessionPtr session, Payload& payload);

// Meeting lifecycle.

// The presenter's operations on a running meeting, as "operation" names them.
enum class Operation { Start, Pause, Resume, Finish };
// Exactly "start", "pause", "resume" or "finish" (letter case included); none otherwise.
std::optional<Operation> ParseOperation(std::string_view text);
std::string_view OperationName(Operation operation);

boost::asio::awaitable<Error> joinMeeting(Dataset& dataset, SessionPtr session, Payload& payload);
Error leaveMeeting(Dataset& dataset, const SessionPtr& session, Payload& payload);
boost::asio::awaitable<Error> changeMeetingState(Dataset& dataset, SessionPtr session, Payload& payload);
boost::asio::awaitable<Error> startMeeting(Dataset& dataset, SessionPtr session, const Payload& notice);
boost::asio::awaitable<Error> assignPresenter(Dataset& dataset, SessionPtr session, Payload& payload);
Error getSyncData(Dataset& dataset, const SessionPtr& session, Payload& payload);
bool isPresenter(const Session& session);
// Every presenter becomes an attendee, then the sender's user (if attending)
// presents; without a sender (another node's hand-over) nobody here presents.
// The caller holds the write lock.
void HandOverLocked(Meeting& meeting, Session* sender, const std::string& userId);

// Presentation synchronisation.
Error changePointerColor(Dataset& dataset, const SessionPtr& session, Payload& payload);
Error changePointerPosition(Dataset& dataset, const SessionPtr& session, Payload& payload);
Error changePointerSize(Dataset& dataset, const SessionPtr& session, Payload& payload);
Error changePointerStatus(Dataset& dataset, const SessionPtr& session, Payload& payload);
Error updateSharedDocument(Dataset& dataset, const SessionPtr& session, Payload& payload);
// Whether a freehand memo message adds drawings or deletes them.
enum class MemoMode { Add, Delete };
Error updateSharedMemo(Dataset& dataset, const SessionPtr& session, Payload& payload, MemoMode mode);
Error togglePresenterMemoVisibility(Dataset& dataset, const SessionPtr& session, Payload& payload);
// Sets one member of the view state's "pointer" object; the caller holds the write lock.
void updatePointerSyncInformation(mapper::Map& sync, const std::string& member, mapper::Map value);

}  // namespace brindle::smartviewer
