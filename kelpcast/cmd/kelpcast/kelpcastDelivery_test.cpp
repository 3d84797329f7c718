// Whole runs of the real kelpcast binary against stand-ins for Google's token
// endpoint and FCM, with a clean-up command that records how it was started.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testPeers.hpp"
#include "testSupport.hpp"

namespace kelpcast::testing {
namespace {

using nlohmann::json;

constexpr const char* kProject = "suite-push-test";
constexpr const char* kClientEmail = "sender@suite-push-test.iam.example.invalid";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
    return out;
}

std::vector<std::string> tokenList(const std::string& lang, size_t count) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < count; ++i) tokens.push_back("tok-" + lang + "-" + std::to_string(i));
    return tokens;
}

long epochSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        WriteServiceAccountKey(keyFile, key, kProject, kClientEmail, oauth.TokenURI());
        std::filesystem::create_directory(dir / "bin");
        WriteRecordingCommand(command, 0);
    }

    // One try per send, unless a test asks for retries.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"GOOGLE_APPLICATION_CREDENTIALS", keyFile},
                {"KELPCAST_FCM_ENDPOINT", fcm.Endpoint()},
                {"KELPCAST_RETRY_SECONDS", "0"}};
    }

    RunResult run(std::map<std::string, std::optional<std::string>> extraEnv = {},
                  std::chrono::milliseconds deadline = std::chrono::minutes(2)) {
        auto e = env();
        for (auto& [k, v] : extraEnv) e[k] = v;
        return RunKelpcast({"-f", tokens, "-l", log, "-failedTokens", failed, "-failedExec", command}, e, deadline);
    }

    void writeTokens(const json& data, const std::map<std::string, std::vector<std::string>>& byLang) {
        WriteFile(tokens, json{{"data", data}, {"token", byLang}}.dump());
    }
    void writeMessage(const std::string& lang, const json& notification) {
        WriteFile(dir / ("581_" + lang + ".json"), json{{"notification", notification}}.dump());
    }

    std::string logEntry(const std::string& message) const { return "HTTPS_PROXY=\n" + message + "\n"; }
    bool cleanupRan() const { return Exists(dir / "bin/args"); }

    TempDir dir;
    KeyPair key;
    TestOAuthServer oauth{key, kClientEmail};
    TestFCMServer fcm{oauth, kProject};
    std::string keyFile = dir / "service-account.json";
    std::string tokens = dir / "581_tokens.json";
    std::string log = dir / "log/push.log";
    std::string failed = dir / "failed_tokens.txt";
    std::string command = dir / "bin/cleanup.sh";
};

// The run the suite makes every time: two languages, 250 devices, some of
// them gone, some failing otherwise.
TEST_F(DeliveryTest, DeliversEveryMessageRecordsUnregisteredCleansUpAndDeletes) {
    auto ja = tokenList("ja", 210);
    ja[3] = "unreg-ja-3";
    ja[57] = "unreg-ja-57";
    ja[150] = "unreg-ja-150";
    ja[10] = "bad-ja-10";
    ja[20] = "drop-ja-20";
    auto en = tokenList("en", 40);
    en[5] = "unreg-en-5";
    const json data{{"type", "receive_dm"}, {"id", "4711"}, {"url", "/mail?id=4711"}};
    writeTokens(data, {{"ja", ja}, {"en", en}});
    writeMessage("ja", {{"title", "新着メッセージ"}, {"body", "本文です"}, {"icon", "ignored"}});
    writeMessage("en", {{"title", "New message"}});
    WriteFile(failed, "left-by-an-earlier-run\n");

    long before = epochSeconds();
    auto r = run();
    long after = epochSeconds();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    // Every device got exactly the message of its language.
    std::set<std::string> delivered;
    for (json m : fcm.Messages()) {
        std::string token = m["token"];
        delivered.insert(token);
        bool isJa = token.find("-ja-") != std::string::npos;
        std::string expiration = m["apns"]["headers"]["apns-expiration"];
        EXPECT_GE(std::stol(expiration), before + 86400);
        EXPECT_LE(std::stol(expiration), after + 86400);
        json expected{
            {"token", token},
            {"data", data},
            {"notification", isJa ? json{{"title", "新着メッセージ"}, {"body", "本文です"}}
                                  : json{{"title", "New message"}, {"body", ""}}},
            {"android", {{"ttl", "86400s"}, {"priority", "high"}}},
            {"apns", {{"headers", {{"apns-expiration", expiration}}}, {"payload", {{"aps", {{"sound", "default"}}}}}}},
        };
        EXPECT_EQ(m, expected);
    }
    std::set<std::string> all(ja.begin(), ja.end());
    all.insert(en.begin(), en.end());
    EXPECT_EQ(delivered, all);
    EXPECT_EQ(fcm.Unauthorized(), 0);
    EXPECT_LE(fcm.MaxInFlight(), 100);  // one batch at a time
    EXPECT_EQ(oauth.Requests(), 1);     // the access token is reused
    EXPECT_TRUE(oauth.Refusals().empty());

    // Only the unregistered tokens were added, each language's in list order.
    auto recorded = lines(ReadFile(failed));
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_EQ(recorded[0], "left-by-an-earlier-run");
    std::vector<std::string> jaRecorded, enRecorded;
    for (const auto& t : recorded) {
        if (t.find("-ja-") != std::string::npos) jaRecorded.push_back(t);
        if (t.find("-en-") != std::string::npos) enRecorded.push_back(t);
    }
    EXPECT_EQ(jaRecorded, (std::vector<std::string>{"unreg-ja-3", "unreg-ja-57", "unreg-ja-150"}));
    EXPECT_EQ(enRecorded, (std::vector<std::string>{"unreg-en-5"}));

    EXPECT_EQ(ReadFile(dir / "bin/args"),
              "-h\n" + (dir / "bin") + "\n-cmd\nclean_failed_token\n-f\n" + failed + "\n");
    EXPECT_EQ(ReadFile(dir / "bin/stdin"), "/dev/null\n");
    EXPECT_FALSE(Exists(tokens));
    EXPECT_FALSE(Exists(dir / "581_ja.json"));
    EXPECT_FALSE(Exists(dir / "581_en.json"));
    // One entry counts the sends that failed otherwise than UNREGISTERED.
    EXPECT_TRUE(ReadFile(log).starts_with("HTTPS_PROXY=\nPush message incomplete. tokens=250 sent=244 unregistered=4 "
                                          "invalid=1 quota=0 unavailable=1 other=0 attempts=250 Error="))
        << ReadFile(log);
    EXPECT_EQ(lines(ReadFile(log)).size(), 2u);
    EXPECT_FALSE(Exists(log + ".warn"));
}

// An invalid message stops its batch before any of it is sent; earlier
// batches stay sent. The offset in the entry shows the batches of 100.
TEST_F(DeliveryTest, BatchWithAnEmptyTokenIsRefusedAsAWhole) {
    auto ja = tokenList("ja", 250);
    ja[230] = "";
    ja[40] = "unreg-ja-40";
    writeTokens({{"type", "receive_tweet"}}, {{"ja", ja}});
    writeMessage("ja", {{"title", "t"}, {"body", "b"}});

    auto r = run();
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(ReadFile(log),
              logEntry("Invalid push message. tokens=250 count=200 Error=message 30 of the batch is invalid: "
                       "its token is empty"));
    std::set<std::string> delivered;
    for (const auto& m : fcm.Messages()) delivered.insert(m["token"].get<std::string>());
    EXPECT_EQ(delivered, std::set<std::string>(ja.begin(), ja.begin() + 200));
    EXPECT_EQ(ReadFile(failed), "unreg-ja-40\n");  // found by an earlier batch
    EXPECT_FALSE(cleanupRan());
    EXPECT_TRUE(Exists(tokens));
    EXPECT_TRUE(Exists(dir / "581_ja.json"));
}

TEST_F(DeliveryTest, ClientThatCannotBeCreatedEndsTheRunBeforeAnySend) {
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1"}}});
    writeMessage("ja", {{"title", "t"}});
    WriteFile(dir / "user.json", R"({"type":"authorized_user","client_id":"x"})");
    WriteFile(dir / "nokey.json", json{{"type", "service_account"}, {"project_id", "p"}, {"client_email", "e"},
                                       {"private_key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"}}
                                      .dump());
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "no credential: GOOGLE_APPLICATION_CREDENTIALS names no service-account key file"},
        {dir / "absent.json", "open " + (dir / "absent.json") + ": No such file or directory"},
        {dir / "user.json", (dir / "user.json") + " is not a service-account key (\"type\" is not \"service_account\")"},
        {dir / "nokey.json", (dir / "nokey.json") + ": the \"private_key\" of the key file is not a PEM private key"},
    };
    for (const auto& [credential, error] : cases) {
        std::filesystem::remove(log);
        auto r = run({{"GOOGLE_APPLICATION_CREDENTIALS", credential}});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), logEntry("Invalid get FCM Client. Error=" + error));
    }
    EXPECT_TRUE(fcm.Messages().empty());
    EXPECT_EQ(oauth.Requests(), 0);
    EXPECT_TRUE(Exists(tokens));
}

TEST_F(DeliveryTest, UnreadableMessageFileEndsTheRun) {
    std::string en = dir / "581_en.json";
    struct Case {
        std::string lang;
        std::optional<std::string> content;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"en", std::nullopt, "open " + en + ": No such file or directory File Name=" + en},
        {"en", R"({"notification": {"title": 5}})",
         "\"notification\".\"title\" is a JSON number, not a string File Name=" + en},
        {"en", "not json", en + " is not valid JSON File Name=" + en},
        {"x/../../en", R"({})",
         "the language id x/../../en contains a \"/\" File Name=" + (dir / "581_x/../../en.json")},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        std::filesystem::remove(en);
        if (c.content) WriteFile(en, *c.content);
        // A language without tokens still needs its message file.
        writeTokens({{"type", "x"}}, {{c.lang, {}}});
        auto r = run();
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), logEntry("Invalid read message. lang_id=" + c.lang + " Error=" + c.error));
        EXPECT_TRUE(Exists(tokens));
    }
    EXPECT_TRUE(fcm.Messages().empty());
}

// The assertion signed with a key that the token endpoint does not know is
// refused; nothing of the batch goes out.
TEST_F(DeliveryTest, RefusedAccessTokenRefusesTheBatch) {
    KeyPair otherKey;
    WriteServiceAccountKey(keyFile, otherKey, kProject, kClientEmail, oauth.TokenURI());
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1", "tok-2"}}});
    writeMessage("ja", {{"title", "t"}});

    auto r = run();
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(ReadFile(log), logEntry("Invalid push message. tokens=2 count=0 Error=cannot get an OAuth access token: "
                                      "the token endpoint answered status 400: invalid_grant (bad signature)"));
    EXPECT_EQ(oauth.Refusals(), std::vector<std::string>{"bad signature"});
    EXPECT_TRUE(fcm.Messages().empty());
    EXPECT_TRUE(Exists(tokens));
}

TEST_F(DeliveryTest, UnwritableFailedTokenFileEndsTheRun) {
    std::filesystem::create_directory(failed);
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1", "unreg-2"}}});
    writeMessage("ja", {{"title", "t"}});

    auto r = run();
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(ReadFile(log),
              logEntry("Invalid push message. tokens=2 count=0 Error=open " + failed + ": Is a directory"));
    EXPECT_TRUE(Exists(tokens));
}

// Failures without the UNREGISTERED code never reach the failed-token file:
// the run succeeds, the file is not even created, nothing is cleaned up, and
// one log entry counts them.
TEST_F(DeliveryTest, OtherFailuresLeaveOnlyTheirCount) {
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1", "bad-2", "drop-3"}}});
    writeMessage("ja", {{"title", "t"}});

    auto r = run();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(Exists(failed));
    EXPECT_FALSE(cleanupRan());
    EXPECT_NE(ReadFile(log).find("Push message incomplete. tokens=3 sent=1 unregistered=0 invalid=1 quota=0 "
                                 "unavailable=1 other=0 attempts=3 Error="),
              std::string::npos);
    EXPECT_FALSE(Exists(tokens));
}

TEST_F(DeliveryTest, EmptyTokenListCleansUpOnlyWhatAnEarlierRunLeft) {
    for (bool leftOver : {false, true}) {
        if (leftOver) WriteFile(failed, "old\n");
        writeTokens(json::object(), {});
        auto r = run();
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(cleanupRan(), leftOver);
        EXPECT_FALSE(Exists(tokens));
    }
    EXPECT_EQ(oauth.Requests(), 0);  // nothing to send, no token needed
    EXPECT_EQ(ReadFile(failed), "old\n");
}

TEST_F(DeliveryTest, FailingCleanupCommandEndsTheRunAndKeepsTheInputs) {
    WriteFile(failed, "old\n");
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1"}}});
    writeMessage("ja", {{"title", "t"}});
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { WriteRecordingCommand(command, 3); }, "exit status 3"},
        {[&] { std::filesystem::remove(command); }, "start " + command + ": No such file or directory"},
    };
    for (const auto& [prepare, error] : cases) {
        prepare();
        std::filesystem::remove(log);
        auto r = run();
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");  // the command's output is discarded
        EXPECT_EQ(r.err, "kelpcast: Invalid exec. Exec file=" + command + " Error=" + error + "\n");
        EXPECT_EQ(ReadFile(log), logEntry("Invalid exec. Exec file=" + command + " Error=" + error));
        EXPECT_TRUE(Exists(tokens));
        EXPECT_TRUE(Exists(dir / "581_ja.json"));
    }
}

// A token file whose name holds no "_tokens" is its own message file, so the
// second deletion finds nothing: a warning, and still success.
TEST_F(DeliveryTest, UndeletableInputIsAWarningOnly) {
    tokens = dir / "push.json";
    WriteFile(tokens, json{{"data", {{"type", "receive_dm"}}},
                           {"token", {{"ja", {"tok-1"}}}},
                           {"notification", {{"title", "t"}, {"body", "b"}}}}
                          .dump());
    auto r = run();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(Exists(tokens));
    EXPECT_FALSE(Exists(log));
    EXPECT_EQ(ReadFile(log + ".warn"), logEntry("Invalid delete file. File path=" + tokens + " Error=remove " +
                                                tokens + ": No such file or directory"));
    ASSERT_EQ(fcm.Messages().size(), 1u);
    EXPECT_EQ(fcm.Messages()[0]["notification"], (json{{"title", "t"}, {"body", "b"}}));
}

// Passing failures are tried again within KELPCAST_RETRY_SECONDS (honouring
// Retry-After), lasting ones are not; a run that delivered nothing because of
// passing failures keeps its files and ends with 1; every run appends its
// report line; a validate-only run delivers nothing and keeps everything.
TEST_F(DeliveryTest, RetriesOutcomesReportAndValidateOnly) {
    struct Case {
        std::string name;
        std::vector<std::string> tokens;
        std::string retrySeconds;
        bool validateOnly;
        int exitStatus;
        std::map<std::string, size_t> outcomes;  // the report's counts that are not 0
        std::string logStart;                    // empty: no log entry
        std::map<std::string, size_t> tries;     // sends per token where it matters
        bool inputsKept;
        std::string failedTokens;
    };
    const std::vector<Case> cases = {
        {"all transient", {"e503-1", "e503-2"}, "1.5", false, 1, {{"unavailable", 2}},
         "Invalid push message. Nothing delivered. tokens=2 sent=0 unregistered=0 invalid=0 quota=0 unavailable=2 "
         "other=0 attempts=",
         {}, true, ""},
        {"mixed", {"tok-1", "flaky-2", "quota-3", "e503-4", "bad-5", "unreg-6", "e403-7"}, "1.5", false, 0,
         {{"sent", 3}, {"unavailable", 1}, {"invalid", 1}, {"unregistered", 1}, {"other", 1}},
         "Push message incomplete. tokens=7 sent=3 unregistered=1 invalid=1 quota=0 unavailable=1 other=1 attempts=",
         {{"tok-1", 1}, {"flaky-2", 2}, {"quota-3", 2}, {"bad-5", 1}, {"unreg-6", 1}, {"e403-7", 1}}, false,
         "unreg-6\n"},
        {"permanent only", {"bad-1", "e403-2", "unreg-3"}, "60", false, 0,
         {{"invalid", 1}, {"other", 1}, {"unregistered", 1}},
         "Push message incomplete. tokens=3 sent=0 unregistered=1 invalid=1 quota=0 unavailable=0 other=1 attempts=3",
         {{"bad-1", 1}, {"e403-2", 1}, {"unreg-3", 1}}, false, "unreg-3\n"},
        // Retry-After asks for more than the budget holds: no second try.
        {"budget too small for Retry-After", {"quota-1"}, "0.5", false, 1, {{"quota", 1}},
         "Invalid push message. Nothing delivered. tokens=1 sent=0 unregistered=0 invalid=0 quota=1 unavailable=0 "
         "other=0 attempts=1 Error=FCM answered status 429",
         {{"quota-1", 1}}, true, ""},
        {"no budget", {"flaky-1"}, "0", false, 1, {{"unavailable", 1}},
         "Invalid push message. Nothing delivered. tokens=1 sent=0", {{"flaky-1", 1}}, true, ""},
        {"validate only, all good", {"tok-1", "tok-2"}, "5", true, 0, {{"sent", 2}}, "", {{"tok-1", 1}}, true, ""},
        {"validate only, one refused", {"tok-1", "unreg-2"}, "5", true, 1, {{"sent", 1}, {"unregistered", 1}},
         "Invalid validate message. tokens=2 sent=1 unregistered=1", {{"unreg-2", 1}}, true, ""},
    };
    std::string report = dir / "reports/kelpcast.jsonl";
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFCMServer server(oauth, kProject);
        std::filesystem::remove(log);
        std::filesystem::remove(failed);
        std::filesystem::remove(dir / "bin/args");
        writeTokens({{"type", "receive_dm"}}, {{"ja", c.tokens}});
        writeMessage("ja", {{"title", "t"}});

        auto r = run({{"KELPCAST_FCM_ENDPOINT", server.Endpoint()},
                      {"KELPCAST_RETRY_SECONDS", c.retrySeconds},
                      {"KELPCAST_VALIDATE_ONLY", c.validateOnly ? "1" : "0"},
                      {"KELPCAST_REPORT", report}});
        ++runs;
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        if (c.logStart.empty()) {
            EXPECT_FALSE(Exists(log));
        } else {
            EXPECT_TRUE(ReadFile(log).starts_with("HTTPS_PROXY=\n" + c.logStart)) << ReadFile(log);
            EXPECT_EQ(lines(ReadFile(log)).size(), 2u);
        }
        for (const auto& [token, n] : c.tries) {
            EXPECT_EQ(server.Tries(token).size(), n) << token;
        }
        if (c.name == "all transient") {
            EXPECT_GT(server.Tries("e503-1").size(), 1u);
        }
        if (c.name == "mixed") {
            auto quota = server.Tries("quota-3");
            ASSERT_EQ(quota.size(), 2u);
            EXPECT_GE(quota[1] - quota[0], std::chrono::milliseconds(1000));  // Retry-After: 1
        }
        for (const auto& body : server.Requests()) {
            EXPECT_EQ(body.contains("validate_only"), c.validateOnly);
            if (c.validateOnly) {
                EXPECT_EQ(body["validate_only"], true);
            }
        }
        EXPECT_EQ(Exists(tokens), c.inputsKept);
        EXPECT_EQ(Exists(dir / "581_ja.json"), c.inputsKept);
        EXPECT_EQ(ReadFile(failed), c.failedTokens);
        EXPECT_EQ(cleanupRan(), !c.failedTokens.empty());

        auto reportLines = lines(ReadFile(report));
        ASSERT_EQ(reportLines.size(), runs);
        json line = json::parse(reportLines.back());
        json outcomes = {{"sent", 0}, {"unregistered", 0}, {"invalid", 0}, {"quota", 0}, {"unavailable", 0}, {"other", 0}};
        for (const auto& [name, n] : c.outcomes) outcomes[name] = n;
        EXPECT_EQ(line["outcomes"], outcomes);
        EXPECT_EQ(line["tokens"], c.tokens.size());
        EXPECT_EQ(line["attempts"], server.Requests().size());
        EXPECT_EQ(line["exit_status"], c.exitStatus);
        EXPECT_EQ(line["validate_only"], c.validateOnly);
        EXPECT_TRUE(line["start"].is_string() && line["duration_seconds"].is_number());
    }
}

TEST_F(DeliveryTest, WrongSettingEndsTheRunBeforeAnySend) {
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1"}}});
    writeMessage("ja", {{"title", "t"}});
    const std::vector<std::pair<std::map<std::string, std::optional<std::string>>, std::string>> cases = {
        {{{"KELPCAST_RETRY_SECONDS", "soon"}}, "KELPCAST_RETRY_SECONDS=soon is not a number of seconds from 0 to 86400"},
        {{{"KELPCAST_RETRY_SECONDS", "-1"}}, "KELPCAST_RETRY_SECONDS=-1 is not a number of seconds from 0 to 86400"},
        {{{"KELPCAST_VALIDATE_ONLY", "yes"}}, "KELPCAST_VALIDATE_ONLY=yes is neither 0 nor 1"},
        {{{"KELPCAST_BATCHES_IN_FLIGHT", "0"}}, "KELPCAST_BATCHES_IN_FLIGHT=0 is not a whole number from 1 to 5"},
        {{{"KELPCAST_BATCHES_IN_FLIGHT", "6"}}, "KELPCAST_BATCHES_IN_FLIGHT=6 is not a whole number from 1 to 5"},
        {{{"KELPCAST_BATCHES_IN_FLIGHT", "2.5"}}, "KELPCAST_BATCHES_IN_FLIGHT=2.5 is not a whole number from 1 to 5"},
        {{{"KELPCAST_BATCHES_IN_FLIGHT", "two"}}, "KELPCAST_BATCHES_IN_FLIGHT=two is not a whole number from 1 to 5"},
    };
    for (const auto& [env, error] : cases) {
        std::filesystem::remove(log);
        auto r = run(env);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), logEntry("Invalid get FCM Client. Error=" + error));
    }
    EXPECT_TRUE(fcm.Messages().empty());
}

// A NUL in a language id must not shorten the message file's path (which is
// read and later deleted), a line break must not add log lines, and a token
// with a line break must not become two lines of the failed-token file.
TEST_F(DeliveryTest, ControlCharactersInLanguageIdsAndTokensAreRefused) {
    WriteFile(dir / "581_ja", R"({"notification":{"title":"not this one"}})");
    struct Case {
        std::string lang;
        std::string token;
        std::string entry;
    };
    const std::string ja0x = dir / "581_ja\\x00x.json";
    const std::vector<Case> cases = {
        {std::string("ja\0x", 4), "tok-1",
         "Invalid read message. lang_id=ja\\x00x Error=the language id ja\\x00x contains a control character "
         "File Name=" + ja0x},
        {"ja\nHTTPS_PROXY=forged", "tok-1",
         "Invalid read message. lang_id=ja\\nHTTPS_PROXY=forged Error=the language id ja\\nHTTPS_PROXY=forged "
         "contains a control character File Name=" + (dir / "581_ja\\nHTTPS_PROXY=forged.json")},
        {"ja", "unreg-1\nforged-token",
         "Invalid push message. tokens=1 count=0 Error=message 0 of the batch is invalid: its token contains a "
         "control character"},
        {"ja", std::string("unreg-1\0forged", 15),
         "Invalid push message. tokens=1 count=0 Error=message 0 of the batch is invalid: its token contains a "
         "control character"},
    };
    writeMessage("ja", {{"title", "t"}});
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        writeTokens({{"type", "receive_dm"}}, {{c.lang, {c.token}}});
        auto r = run();
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), logEntry(c.entry));
        EXPECT_TRUE(Exists(tokens));
        EXPECT_TRUE(Exists(dir / "581_ja"));
    }
    EXPECT_TRUE(fcm.Messages().empty());
    EXPECT_FALSE(Exists(failed));
}

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every JSON kelpcast reads is refused when it nests past the cap, through the
// error its path gives for a bad file or answer.
TEST_F(DeliveryTest, DeeplyNestedJsonIsRefused) {
    const std::string deep = nestedArrays(300);
    std::string ja = dir / "581_ja.json";
    TestHttpServer deepTokenAnswer([&](const PeerRequest&) {
        return PeerReply{200, R"({"access_token":"ya29.deep","expires_in":3599,"x":)" + deep + "}"};
    });
    std::string deepKey = dir / "deep-key.json";
    {
        json key = json::parse(ReadFile(keyFile));
        std::string text = key.dump();
        WriteFile(deepKey, text.substr(0, text.size() - 1) + R"(,"x":)" + deep + "}");
    }
    std::string answerKey = dir / "answer-key.json";
    WriteServiceAccountKey(answerKey, key, kProject, kClientEmail, deepTokenAnswer.BaseURL() + "/token");
    struct Case {
        std::string tokenFile;
        std::string messageFile;
        std::string keyFile;
        std::string entry;
    };
    const std::string goodTokens = R"({"data":{"type":"x"},"token":{"ja":["tok-1"]}})";
    const std::string goodMessage = R"({"notification":{"title":"t"}})";
    const std::vector<Case> cases = {
        {R"({"data":{},"token":{"ja":["tok-1"]},"x":)" + deep + "}", goodMessage, keyFile,
         "Invalid get token. File Name=" + tokens + " Error=" + tokens + " nests deeper than 256 levels"},
        {goodTokens, R"({"notification":{"title":"t"},"x":)" + deep + "}", keyFile,
         "Invalid read message. lang_id=ja Error=" + ja + " nests deeper than 256 levels File Name=" + ja},
        {goodTokens, goodMessage, deepKey, "Invalid get FCM Client. Error=" + deepKey + " nests deeper than 256 levels"},
        {goodTokens, goodMessage, answerKey,
         "Invalid push message. tokens=1 count=0 Error=cannot get an OAuth access token: the token endpoint's answer "
         "holds no access token"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        WriteFile(tokens, c.tokenFile);
        WriteFile(ja, c.messageFile);
        auto r = run({{"GOOGLE_APPLICATION_CREDENTIALS", c.keyFile}});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), logEntry(c.entry));
        EXPECT_TRUE(Exists(tokens));
    }
    EXPECT_TRUE(fcm.Messages().empty());
}

// What the suite hands over is read only from regular files of bounded size,
// with tokens of bounded length; a refused input is kept, nothing is sent,
// and a FIFO in place of a file does not hold the run.
TEST_F(DeliveryTest, InputThatIsNoRegularFileOrTooLargeIsRefusedAndKept) {
    std::string ja = dir / "581_ja.json";
    const std::string longToken(4097, 'k');
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {"token file is a FIFO", [&] { std::filesystem::remove(tokens); ::mkfifo(tokens.c_str(), 0644); },
         "Invalid get token. File Name=" + tokens + " Error=" + tokens + " is a FIFO, not a regular file"},
        {"token file is a directory", [&] { std::filesystem::remove(tokens); std::filesystem::create_directory(tokens); },
         "Invalid get token. File Name=" + tokens + " Error=" + tokens + " is a directory, not a regular file"},
        {"token file too large", [&] { ::truncate(tokens.c_str(), 64 * 1024 * 1024 + 1); },
         "Invalid get token. File Name=" + tokens + " Error=" + tokens +
             " holds more than the 67108864 bytes a token file may hold"},
        {"token too long", [&] { writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1", longToken}}}); },
         "Invalid get token. File Name=" + tokens +
             " Error=\"token\".\"ja\"[1] is 4097 bytes long, more than the 4096 a registration token may have"},
        {"message file is a FIFO", [&] { std::filesystem::remove(ja); ::mkfifo(ja.c_str(), 0644); },
         "Invalid read message. lang_id=ja Error=" + ja + " is a FIFO, not a regular file File Name=" + ja},
        {"message file too large", [&] { ::truncate(ja.c_str(), 1024 * 1024 + 1); },
         "Invalid read message. lang_id=ja Error=" + ja +
             " holds more than the 1048576 bytes a message file may hold File Name=" + ja},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tokens);
        std::filesystem::remove_all(ja);
        std::filesystem::remove(log);
        writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1"}}});
        writeMessage("ja", {{"title", "t"}});
        c.prepare();
        auto r = run({}, std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), logEntry(c.entry));
        EXPECT_TRUE(Exists(tokens));
        EXPECT_TRUE(Exists(ja));
    }
    EXPECT_TRUE(fcm.Messages().empty());

    // The longest token allowed is sent.
    std::filesystem::remove_all(tokens);
    std::filesystem::remove_all(ja);
    const std::string longest(4096, 'k');
    writeTokens({{"type", "receive_dm"}}, {{"ja", {longest}}});
    writeMessage("ja", {{"title", "t"}});
    EXPECT_EQ(run().exitStatus, 0);
    ASSERT_EQ(fcm.Messages().size(), 1u);
    EXPECT_EQ(fcm.Messages()[0]["token"], longest);
}

// The most batches of one list that had sends at the endpoint at the same
// moment; tokens are named "<word>-<lang>-<index>" and batches hold 100.
size_t batchesAtOnce(const std::vector<TestFCMServer::Span>& spans) {
    auto batchOf = [](const std::string& token) { return std::stoul(token.substr(token.rfind('-') + 1)) / 100; };
    size_t most = 0;
    for (const auto& at : spans) {
        std::set<size_t> open;
        for (const auto& s : spans) {
            if (s.arrived <= at.arrived && at.arrived < s.answered) open.insert(batchOf(s.token));
        }
        most = std::max(most, open.size());
    }
    return most;
}

// One batch is in flight at a time: the next one starts only when every send
// of the one before has its answer, even when one device is slow to answer.
// KELPCAST_BATCHES_IN_FLIGHT lets several overlap, never more than it says.
TEST_F(DeliveryTest, OneBatchInFlightUnlessRaised) {
    auto ja = tokenList("ja", 300);
    for (size_t i = 0; i < ja.size(); i += 100) ja[i] = "slow-ja-" + std::to_string(i);
    writeMessage("ja", {{"title", "t"}});
    const std::vector<std::pair<std::optional<std::string>, std::pair<size_t, size_t>>> cases = {
        {std::nullopt, {1, 1}},
        {"1", {1, 1}},
        {"3", {2, 3}},
    };
    for (const auto& [setting, bounds] : cases) {
        SCOPED_TRACE(setting.value_or("unset"));
        TestFCMServer server(oauth, kProject);
        writeTokens({{"type", "receive_dm"}}, {{"ja", ja}});
        writeMessage("ja", {{"title", "t"}});
        auto r = run({{"KELPCAST_FCM_ENDPOINT", server.Endpoint()}, {"KELPCAST_BATCHES_IN_FLIGHT", setting}});
        EXPECT_EQ(r.exitStatus, 0);
        auto spans = server.Spans();
        ASSERT_EQ(spans.size(), ja.size());
        size_t atOnce = batchesAtOnce(spans);
        EXPECT_GE(atOnce, bounds.first);
        EXPECT_LE(atOnce, bounds.second);
    }
}

// The project id becomes part of the send URL: anything but a project id is refused.
TEST_F(DeliveryTest, ProjectIdThatIsNoProjectIdIsRefused) {
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1"}}});
    writeMessage("ja", {{"title", "t"}});
    for (const std::string project : {"../../other/messages:send?x=", "Suite-Push", "push\r\nX-Forged: 1"}) {
        std::filesystem::remove(log);
        WriteServiceAccountKey(keyFile, key, project, kClientEmail, oauth.TokenURI());
        auto r = run();
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(log), logEntry("Invalid get FCM Client. Error=" + keyFile +
                                          " names a \"project_id\" that is not a Google Cloud project id"));
    }
    EXPECT_EQ(oauth.Requests(), 0);
    EXPECT_TRUE(fcm.Messages().empty());
}

// A token about to run out is not used for another batch.
TEST_F(DeliveryTest, ShortLivedAccessTokenIsRenewedForEachBatch) {
    TestOAuthServer shortLived(key, kClientEmail, 30);
    TestFCMServer fcmOfShortLived(shortLived, kProject);
    WriteServiceAccountKey(keyFile, key, kProject, kClientEmail, shortLived.TokenURI());
    writeTokens({{"type", "receive_dm"}}, {{"ja", tokenList("ja", 250)}});
    writeMessage("ja", {{"title", "t"}});

    auto r = run({{"KELPCAST_FCM_ENDPOINT", fcmOfShortLived.Endpoint()}});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(shortLived.Requests(), 3);
    EXPECT_EQ(fcmOfShortLived.Messages().size(), 250u);
    EXPECT_EQ(fcmOfShortLived.Unauthorized(), 0);
}

// Sends to an https endpoint go through the proxy that HTTPS_PROXY names.
TEST_F(DeliveryTest, SendsGoThroughTheHttpsProxy) {
    std::mutex mu;
    std::vector<std::string> tunnels;
    TestHttpServer proxy([&](const PeerRequest& req) {
        std::lock_guard lock(mu);
        tunnels.push_back(req.method + " " + req.target);
        return PeerReply{403, ""};
    });
    writeTokens({{"type", "receive_dm"}}, {{"ja", {"tok-1", "tok-2"}}});
    writeMessage("ja", {{"title", "t"}});

    auto r = run({{"KELPCAST_FCM_ENDPOINT", "https://fcm.example.invalid"},
                  {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port())}});
    EXPECT_EQ(r.exitStatus, 1);  // nothing could be delivered
    EXPECT_TRUE(Exists(tokens));
    std::lock_guard lock(mu);
    // Whether the second send waits for the first one's tunnel is libcurl's choice.
    ASSERT_FALSE(tunnels.empty());
    for (const auto& t : tunnels) EXPECT_EQ(t, "CONNECT fcm.example.invalid:443");
    EXPECT_EQ(oauth.Requests(), 1);  // the plain-http token endpoint is reached directly
}

}  // namespace
}  // namespace kelpcast::testing
