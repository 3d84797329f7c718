// kelpcast: delivers one batch of mobile push notifications through FCM.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cleanup.hpp"
#include "logFile.hpp"
#include "options.hpp"
#include "push.hpp"
#include "pushFiles.hpp"
#include "runReport.hpp"

namespace {

using namespace kelpcast;

constexpr size_t kBatchSize = 100;

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Reads each language's message file and sends its tokens batch by batch.
// Gives the message files read, in order, or false after a logged failure.
bool sendAll(const Options& o, const PushToken& pushToken, FCMClient& client, std::vector<std::string>& messageFiles) {
    for (const auto& [langId, tokens] : pushToken.Token) {
        PushData pushData;
        auto messageFile = getJsonMessage(o.tokenFile, langId, pushData);
        if (messageFile.err) {
            outFatal(o.logFile, fmt::format("Invalid read message. lang_id={} Error={}", langId, messageFile.err.Text()));
            return false;
        }
        messageFiles.push_back(messageFile.value);
        auto sent = pushFCM(client, pushToken.Data, tokens, kBatchSize, pushData.Notification, o.failedTokensFile);
        if (sent.err) {
            outFatal(o.logFile, fmt::format("Invalid push message. tokens={} count={} Error={}", tokens.size(),
                                            sent.offset, sent.err.Text()));
            return false;
        }
    }
    return true;
}

size_t tokenCount(const PushToken& pushToken) {
    size_t n = 0;
    for (const auto& [lang, tokens] : pushToken.Token) n += tokens.size();
    return n;
}

std::string summary(const RunReport& report) {
    return fmt::format("tokens={} {} attempts={} Error={}", report.tokens, countsText(report.tally),
                       report.tally.attempts, report.tally.lastError);
}

// How the run ends once every language has been sent.
int finish(const Options& o, RunReport& report, const std::vector<std::string>& messageFiles) {
    const SendTally& t = report.tally;
    size_t notSent = t.Total() - t[Outcome::Sent];
    if (report.validateOnly) {
        // Nothing was delivered: the inputs stay for the real run, the clean-up waits for it.
        if (notSent == 0) return kExitOK;
        outFatal(o.logFile, "Invalid validate message. " + summary(report));
        return kExitFailure;
    }
    if (t[Outcome::Sent] == 0 && t.Transient() > 0) {
        // FCM could not be reached or was overloaded throughout: keep everything for another run.
        outFatal(o.logFile, "Invalid push message. Nothing delivered. " + summary(report));
        return kExitFailure;
    }
    // Unregistered tokens have their trace in the failed-token file.
    if (notSent > t[Outcome::Unregistered]) outMessage(o.logFile, "Push message incomplete. " + summary(report));
    if (auto err = exitFailedTokens(o.failedExec, o.failedTokensFile)) {
        outFatal(o.logFile, fmt::format("Invalid exec. Exec file={} Error={}", o.failedExec, err.Text()));
        return kExitFailure;
    }
    for (const auto& path : messageFiles) deleteFile(o.logFile, path);
    deleteFile(o.logFile, o.tokenFile);
    return kExitOK;
}

int run(const Options& o, RunReport& report) {
    if (o.logFile.empty()) {
        std::fputs("Invalid argment.", stderr);
        return kExitFailure;
    }
    if (o.tokenFile.empty() || o.failedTokensFile.empty() || o.failedExec.empty()) {
        outFatal(o.logFile, fmt::format("Invalid argment. -f={} -failedTokens={}-failedExec={}", o.tokenFile,
                                        o.failedTokensFile, o.failedExec));
        return kExitFailure;
    }
    PushToken pushToken;
    if (auto err = getJsonToken(o.tokenFile, pushToken)) {
        outFatal(o.logFile, fmt::format("Invalid get token. File Name={} Error={}", o.tokenFile, err.Text()));
        return kExitFailure;
    }
    report.tokens = tokenCount(pushToken);
    auto client = getFCMClient();
    if (client.err) {
        outFatal(o.logFile, fmt::format("Invalid get FCM Client. Error={}", client.err.Text()));
        return kExitFailure;
    }
    report.validateOnly = client.value->ValidateOnly();
    std::vector<std::string> messageFiles;
    bool sent = sendAll(o, pushToken, *client.value, messageFiles);
    report.tally = client.value->Tally();
    if (!sent) return kExitFailure;
    return finish(o, report, messageFiles);
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(usageText(parsed.problem).c_str(), stderr);
        return kExitUsage;
    }
    FCMGlobalInit fcmLibraries;
    RunReport report;
    report.exitStatus = run(*parsed.options, report);
    if (const char* path = std::getenv("KELPCAST_REPORT"); path != nullptr && *path != '\0') {
        if (auto err = appendReport(path, report)) {
            outMessage(parsed.options->logFile,
                       fmt::format("Invalid write report. File Name={} Error={}", path, err.Text()));
        }
    }
    return report.exitStatus;
}
