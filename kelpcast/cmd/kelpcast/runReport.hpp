#pragma once

#include <chrono>
#include <string>

#include "fcmClient.hpp"

namespace kelpcast {

// What one run did, as the line appended to the KELPCAST_REPORT file says it.
struct RunReport {
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
    Clock::time_point started = Clock::now();
    size_t tokens = 0;  // in the token file, all languages
    SendTally tally;
    bool validateOnly = false;
    int exitStatus = 0;
};

// One compact JSON object, without a line end:
// {"start":"<UTC, ISO 8601>","duration_seconds":<n>,"tokens":<n>,
//  "outcomes":{"sent":<n>,"unregistered":<n>,"invalid":<n>,"quota":<n>,"unavailable":<n>,"other":<n>},
//  "attempts":<n>,"validate_only":<bool>,"exit_status":<n>}
std::string reportLine(const RunReport& report, Clock::time_point ended = Clock::now());

// Appends the line to the file (created 0644 with its directories), which
// must be a regular file.
Error appendReport(const std::string& path, const RunReport& report);

// "sent=2 unregistered=1 invalid=0 quota=0 unavailable=3 other=0", as log entries show the counts.
std::string countsText(const SendTally& tally);

}  // namespace kelpcast
