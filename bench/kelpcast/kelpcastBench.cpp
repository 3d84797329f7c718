// Measures how long one kelpcast run takes when FCM needs 200 ms for every
// answer. Sent one after another, 100 tokens would take 20 s; sent in
// parallel, a run takes about one answer's time plus the token exchange and
// the process's own start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testPeers.hpp"
#include "testSupport.hpp"

using namespace kelpcast::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAnswerDelay = std::chrono::milliseconds(200);
constexpr const char* kProject = "bench-project";
constexpr const char* kEmail = "bench@bench-project.iam.example.invalid";

struct Run {
    double seconds;
    int exitStatus;
    size_t delivered;
    int maxInFlight;
};

// Each run gets its own directory and servers, so the delivered count and the most sends in flight
// belong to this run alone.
Run runOnce(const KeyPair& key, size_t tokenCount) {
    TempDir dir;
    TestOAuthServer oauth(key, kEmail);
    TestFCMServer fcm(oauth, kProject, kAnswerDelay);
    WriteServiceAccountKey(dir / "key.json", key, kProject, kEmail, oauth.TokenURI());
    std::vector<std::string> tokens;
    for (size_t i = 0; i < tokenCount; ++i) tokens.push_back("bench-token-" + std::to_string(i));
    WriteFile(dir / "1_tokens.json",
              nlohmann::json{{"data", {{"type", "receive_dm"}}}, {"token", {{"ja", tokens}}}}.dump());
    WriteFile(dir / "1_ja.json", R"({"notification":{"title":"t","body":"b"}})");

    // The clock starts once the servers and files are in place, so their setup is not counted.
    auto start = Clock::now();
    auto r = RunKelpcast({"-f", dir / "1_tokens.json", "-l", dir / "log", "-failedTokens", dir / "failed",
                          "-failedExec", "/bin/true"},
                         {{"GOOGLE_APPLICATION_CREDENTIALS", dir / "key.json"},
                          {"KELPCAST_FCM_ENDPOINT", fcm.Endpoint()}});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, r.exitStatus, fcm.Messages().size(), fcm.MaxInFlight()};
}

void report(const char* label, const KeyPair& key, size_t tokenCount, int repetitions) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        Run r = runOnce(key, tokenCount);
        // A run that lost messages would look fast, so it ends the bench instead of entering the
        // times.
        if (r.exitStatus != 0 || r.delivered != tokenCount) {
            std::fprintf(stderr, "run failed: exit %d, %zu of %zu delivered\n", r.exitStatus, r.delivered, tokenCount);
            std::exit(1);
        }
        times.push_back(r.seconds);
        std::printf("  %s run %d: %.3f s (at most %d sends in flight)\n", label, i + 1, r.seconds, r.maxInFlight);
    }
    // Sorting puts the minimum first and the maximum last; with 5 runs the median is index 2, with
    // 4 it is the upper of the middle two.
    std::sort(times.begin(), times.end());
    std::printf("%s: %zu tokens, %d runs, min %.3f s, median %.3f s, max %.3f s\n", label, tokenCount, repetitions,
                times.front(), times[times.size() / 2], times.back());
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0, which is raised to 1, so report has at least one time to
    // index.
    int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    setenv("BRINDLE_BIN_DIR", KELPCAST_BIN_DIR, 1);
    KeyPair key;
    std::printf("FCM answers every send after %lld ms\n", static_cast<long long>(kAnswerDelay.count()));
    report("1 token (one round trip)", key, 1, repetitions);
    report("100 tokens (one batch)", key, 100, repetitions);
    return 0;
}
