// Measures kelpcast runs of 10,000 tokens against the HTTP/2-over-TLS
// stand-in for FCM that answers every send after 200 ms: wall time, TLS
// connections opened, streams in flight at most, and kelpcast's CPU time,
// first with the default of one batch in flight (100 batches one after
// another: at least 100 round trips, 20 s), then with
// KELPCAST_BATCHES_IN_FLIGHT raised (5 by default: about 20 round trips).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "testPeers.hpp"
#include "testSupport.hpp"
#include "tlsPeers.hpp"

using namespace kelpcast::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAnswerDelay = std::chrono::milliseconds(200);
// Not constexpr because main may overwrite it from the command line before the first run.
size_t kTokens = 10000;
constexpr const char* kProject = "bench-project";
constexpr const char* kEmail = "bench@bench-project.iam.example.invalid";

// User plus system time of child processes that have ended and been waited for; a child still
// running adds nothing. The total only grows, so a caller takes the difference of two readings.
double cpuSecondsOfChildren() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Parsing with exceptions off turns malformed text into a discarded value, which is no object, so
// a broken report shows as -1 attempts.
int attempts(const std::string& reportFile) {
    auto line = nlohmann::json::parse(ReadFile(reportFile), nullptr, false);
    return line.is_object() ? line["attempts"].get<int>() : -1;
}

bool runOnce(const KeyPair& key, int number, const std::optional<std::string>& batchesInFlight) {
    TempDir dir;
    TestCA ca(dir);
    H2FakeFCM fcm(dir, ca, key, kProject, kEmail, kAnswerDelay);
    WriteServiceAccountKey(dir / "key.json", key, kProject, kEmail, fcm.BaseURL() + "/token");
    std::vector<std::string> tokens;
    for (size_t i = 0; i < kTokens; ++i) tokens.push_back("bench-token-" + std::to_string(i));
    WriteFile(dir / "1_tokens.json",
              nlohmann::json{{"data", {{"type", "receive_dm"}}}, {"token", {{"ja", tokens}}}}.dump());
    WriteFile(dir / "1_ja.json", R"({"notification":{"title":"t","body":"b"}})");

    double cpuBefore = cpuSecondsOfChildren();  // the stand-in is not waited for yet, so this is kelpcast alone
    auto start = Clock::now();
    auto r = RunKelpcast({"-f", dir / "1_tokens.json", "-l", dir / "log", "-failedTokens", dir / "failed",
                          "-failedExec", "/bin/true"},
                         {{"GOOGLE_APPLICATION_CREDENTIALS", dir / "key.json"},
                          {"KELPCAST_FCM_ENDPOINT", fcm.BaseURL()},
                          {"KELPCAST_CA_FILE", ca.caFile},
                          {"KELPCAST_REPORT", dir / "report"},
                          {"KELPCAST_BATCHES_IN_FLIGHT", batchesInFlight}});
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpuSecondsOfChildren() - cpuBefore;
    auto stats = fcm.Stop();
    if (r.exitStatus != 0 || stats["tokens"] != kTokens) {
        std::fprintf(stderr, "run failed: exit %d, %s, log: %s\n", r.exitStatus, stats.dump().c_str(),
                     ReadFile(dir / "log").c_str());
        return false;
    }
    // A wall time of 20 s prints as 20 / 0.2 = 100 round trips, and 4 s as 20.
    std::printf("run %d: %.3f s wall (%.1f round trips of 200 ms), %.3f s CPU, %d TLS connection(s), "
                "at most %d streams in flight (%d on one connection), %d sends, %d attempts, %d streams refused or reset\n",
                number, wall, wall / 0.2, cpu, stats["sessions"].get<int>(), stats["maxInFlight"].get<int>(),
                stats["maxStreamsPerSession"].get<int>(), stats["sends"].get<int>(), attempts(dir / "report"),
                stats["streamErrors"].get<int>());
    return true;
}

}  // namespace

// Run: kelpcast_tls_bench [repetitions [tokens [raised batches in flight]]]
int main(int argc, char** argv) {
    // Text that is no number becomes 0 in atoi and is then lifted to 1.
    int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (argc > 2) kTokens = std::strtoul(argv[2], nullptr, 10);
    std::string raised = argc > 3 ? argv[3] : "5";
    setenv("BRINDLE_BIN_DIR", KELPCAST_BIN_DIR, 1);
    // Made once and shared by all runs, outside the timed section.
    KeyPair key;
    std::printf("%zu tokens, HTTP/2 over TLS, FCM answers every send after %lld ms\n", kTokens,
                static_cast<long long>(kAnswerDelay.count()));
    // The empty optional is the baseline and goes first; with 3 repetitions this makes 6 runs, and
    // the first failure ends them with status 1.
    for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional(raised)}) {
        std::printf("KELPCAST_BATCHES_IN_FLIGHT=%s\n", setting ? setting->c_str() : "(unset: one batch in flight)");
        for (int i = 1; i <= repetitions; ++i) {
            if (!runOnce(key, i, setting)) return 1;
        }
    }
    return 0;
}
