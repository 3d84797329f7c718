#pragma once

#include <string>

#include "brindle/internal/smartviewer/dataset.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/pkg/types/session.hpp"

// Entering a connection into its meeting and taking it out again.
namespace brindle::smartviewer {

// Registers the connection under its meeting (module and ID), position and user ID, creating
// the meeting (running when status is "begin") if needed.
void Save(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus);

// The meeting the connection's information names, made from that information
// when it is the first to join. The caller holds the write lock.
Meeting& MeetingOfLocked(Dataset& dataset, const SessionInformation& info, const std::string& currentStatus);

// Save, then, under the same acquisition of the write lock, queues the meeting's
// view state to the joiner ("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", no
// payload while it is empty) and sets whether the meeting runs. Queuing the
// reply inside that acquisition puts it ahead of every later notice to the
// joiner, so an update is never followed by an older state.
void Enter(Dataset& dataset, const SessionPtr& session, const std::string& currentStatus);

struct DeleteResult {
    bool found = false;     // the connection was in a meeting
    MeetingKey meeting;
    std::string userId;     // set whenever the connection has one
    MeetingPosition position = MeetingPosition::None;  // as it stood when it was taken out
};

// Takes the connection out of its meeting and drops the meeting once it is
// empty. withLock false means the caller already holds the write lock.
DeleteResult Delete(Dataset& dataset, const SessionPtr& session, bool withLock);

}  // namespace brindle::smartviewer
