/*
 * Turns the figures of a finished run into text: a JSON line appended to the report file, and a
 * short list of counts for log entries. Both walk the outcomes by index, so their order is that of
 * the Outcome values.
 */
#include "runReport.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logFile.hpp"

namespace kelpcast {
namespace {

std::string utcText(std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

std::string reportLine(const RunReport& report, Clock::time_point ended) {
    nlohmann::ordered_json outcomes = nlohmann::ordered_json::object();
    // The cast needs Outcome values that run from 0 to kOutcomeCount - 1 and match the positions
    // in tally.counts.
    for (size_t i = 0; i < kOutcomeCount; ++i) outcomes[outcomeName(static_cast<Outcome>(i))] = report.tally.counts[i];
    // Taken from the steady clock, so setting the system clock during a run cannot distort it.
    double seconds = std::chrono::duration<double>(ended - report.started).count();
    nlohmann::ordered_json line{
        {"start", utcText(report.start)},
        {"duration_seconds", std::round(seconds * 1000) / 1000},
        {"tokens", report.tokens},
        {"outcomes", outcomes},
        {"attempts", report.tally.attempts},
        {"validate_only", report.validateOnly},
        {"exit_status", report.exitStatus},
    };
    return line.dump();
}

Error appendReport(const std::string& path, const RunReport& report) {
    auto file = openRegularFilePath(path);
    if (file.err) return file.err;
    return file.value.Write(reportLine(report) + "\n");
}

std::string countsText(const SendTally& tally) {
    std::string text;
    for (size_t i = 0; i < kOutcomeCount; ++i) {
        if (i > 0) text += ' ';
        text += fmt::format("{}={}", outcomeName(static_cast<Outcome>(i)), tally.counts[i]);
    }
    return text;
}

}  // namespace kelpcast
