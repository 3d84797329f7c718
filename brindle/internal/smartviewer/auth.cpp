// Authentication of a /vode connection against the suite's web application.
#include <mutex>

#include "brindle/internal/common/common.hpp"
#include "brindle/internal/common/identification.hpp"
#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/http.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"

namespace brindle::smartviewer {
namespace {

// Only Stopped lets auth() go on. AlreadyAuthed means the session has already been sent its error
// and closed.
enum class TimerState { Absent, AlreadyAuthed, Stopped };

// Ends the identification wait, so that any later attempt counts as a repeat
// whatever the outcome of this one.
TimerState takeAuthTimer(Dataset& dataset, Session& session) {
    // Held only until this function returns, so the mutex is free again before auth() suspends on
    // the web request.
    std::unique_lock lock(dataset.Mutex);
    switch (session.Identity().Begin()) {
        case types::Identification::State::Unarmed: return TimerState::Absent;
        case types::Identification::State::Waiting: return TimerState::Stopped;
        default:
            // Queued before the close, so the client reads the reason first.
            session.Write(ErrorReply("ALREADY_AUTHED"));
            session.Close();
            return TimerState::AlreadyAuthed;
    }
}

void registerUser(Dataset& dataset, const SessionPtr& session, const SessionCredentials& creds,
                  const std::string& userId, const std::string& userType) {
    std::unique_lock lock(dataset.Mutex);
    // Only the exact text "guest" sets the last field; "user" or "Guest" gives false.
    sessionInformation::Of(*session).User =
        SessionInformation::Login{creds.sessionId, creds.token, userId, userType == "guest"};
    // Written under the lock and before the session enters Connections, so code that finds it
    // there under the same mutex queues its messages after this reply.
    session->Write(AuthInfoReply());
    auto& list = dataset.Connections[userId];
    // Appended, not replaced: one user may hold several connections at once, and the log line
    // below gives their number.
    list.push_back(session);
    common::OutputWebSocketLogf("user: [{}] connections: [{}]", userId, list.size());
}

void refuse(Session& session, std::string_view code) {
    common::CountIdentification(common::IdentificationResult::Refused);
    session.Write(ErrorReply(code));
    session.Close();
}

}  // namespace

// Stops at the first field that fails, so with both missing only the sessionId error is returned.
// On error the credentials are empty.
Result<SessionCredentials> getSession(const Payload& payload) {
    auto sessionId = mapper::GetStringFromMap("sessionId", payload);
    if (sessionId.err) {
        logger::Output("debug", sessionId.err.Text());
        return {{}, sessionId.err};
    }
    auto token = mapper::GetStringFromMap("token", payload);
    if (token.err) {
        logger::Output("debug", token.err.Text());
        return {{}, token.err};
    }
    return {{std::move(sessionId.value), std::move(token.value)}, {}};
}

boost::asio::awaitable<Error> auth(Dataset& dataset, SessionPtr session, Payload& payload) {
    auto [creds, err] = getSession(payload);
    // Returns before takeAuthTimer(), so a malformed payload leaves the identification wait as it
    // was, with no reply sent.
    if (err) co_return common::ErrorWithLog(err.Text());

    switch (takeAuthTimer(dataset, *session)) {
        case TimerState::Absent: co_return common::ErrorWithLog("auth_timer is not present.");
        case TimerState::AlreadyAuthed: co_return common::ErrorWithLogf("ALREADY_AUTHED sessionId: [***]");
        case TimerState::Stopped: break;
    }

    // The coroutine may suspend here. Its own SessionPtr copy keeps the session alive meanwhile,
    // but dataset is a reference and must outlive the call.
    auto [answer, rerr] = co_await GetFromCGI("svwrlogindetail", creds.sessionId, creds.token);
    if (rerr) {
        refuse(*session, "AUTH_ERROR");
        co_return common::ErrorWithLog(rerr.Text());
    }
    auto userId = mapper::GetStringFromMap("id", answer);
    auto userType = mapper::GetStringFromMap("user_type", answer);
    // Both fields are required: an answer with an id but no user_type is refused, and nothing is
    // registered.
    if (userId.err || userType.err) {
        refuse(*session, "AUTH_ERROR");
        co_return common::ErrorWithLogf("user_data: [{}]", FormatValue(answer));
    }
    registerUser(dataset, session, creds, userId.value, userType.value);
    common::CountIdentification(common::IdentificationResult::Accepted);
    co_return Error{};
}

}  // namespace brindle::smartviewer
