// kelpcast: delivers one batch of mobile push notifications through FCM.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cleanup.hpp"
#include "logFile.hpp"
#include "options.hpp"
#include "push.hpp"
#include "pushFiles.hpp"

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
            outMessage(o.logFile, fmt::format("Invalid read message. lang_id={} Error={}", langId, messageFile.err.Text()));
            return false;
        }
        messageFiles.push_back(messageFile.value);
        for (size_t offset = 0; offset < tokens.size(); offset += kBatchSize) {
            auto sent = pushFCM(client, pushToken.Data, tokens, offset, kBatchSize, pushData.Notification,
                                o.failedTokensFile);
            if (sent.err) {
                outMessage(o.logFile, fmt::format("Invalid push message. tokens={} count={} Error={}", tokens.size(),
                                                  offset, sent.err.Text()));
                return false;
            }
        }
    }
    return true;
}

int run(const Options& o) {
    if (o.logFile.empty()) {
        std::fputs("Invalid argment.", stderr);
        return kExitFailure;
    }
    if (o.tokenFile.empty() || o.failedTokensFile.empty() || o.failedExec.empty()) {
        outMessage(o.logFile, fmt::format("Invalid argment. -f={} -failedTokens={}-failedExec={}", o.tokenFile,
                                          o.failedTokensFile, o.failedExec));
        return kExitFailure;
    }
    PushToken pushToken;
    if (auto err = getJsonToken(o.tokenFile, pushToken)) {
        outMessage(o.logFile, fmt::format("Invalid get token. File Name={} Error={}", o.tokenFile, err.Text()));
        return kExitFailure;
    }
    auto client = getFCMClient();
    if (client.err) {
        outMessage(o.logFile, fmt::format("Invalid get FCM Client. Error={}", client.err.Text()));
        return kExitFailure;
    }
    std::vector<std::string> messageFiles;
    if (!sendAll(o, pushToken, *client.value, messageFiles)) return kExitFailure;
    if (auto err = exitFailedTokens(o.failedExec, o.failedTokensFile)) {
        outMessage(o.logFile, fmt::format("Invalid exec. Exec file={} Error={}", o.failedExec, err.Text()));
        return kExitFailure;
    }
    for (const auto& path : messageFiles) deleteFile(o.logFile, path);
    deleteFile(o.logFile, o.tokenFile);
    return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(usageText(parsed.problem).c_str(), stderr);
        return kExitUsage;
    }
    FCMGlobalInit fcmLibraries;
    return run(*parsed.options);
}
