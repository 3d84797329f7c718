/*
 * Checks how the cluster settings are read from text: the Redis URL, the node id and the timings.
 * The URL and id tests call their functions directly, while the two timing tests go through
 * settingsWith, which fills the configuration store, reads it with SettingsFromConfig and resets
 * it. The store is shared between cases, so each run begins with a reset and ends with one. Tables
 * of inputs drive the URL and timing tests.
 */
#include "brindle/internal/cluster/settings.hpp"

#include <gtest/gtest.h>

#include "brindle/pkg/config/config.hpp"

namespace brindle::cluster {
namespace {

TEST(ClusterSettings, RedisURLs) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        uint16_t port;
        int db;
        const char* error;  // a piece of the refusal
    } cases[] = {
        {"redis://127.0.0.1:6380", "127.0.0.1", 6380, 0, nullptr},
        {"redis://redis.example:7000/3", "redis.example", 7000, 3, nullptr},
        {"redis://localhost", "localhost", 6379, 0, nullptr},
        {"redis://localhost/", "localhost", 6379, 0, nullptr},
        {"redis://[::1]:6390/1", "::1", 6390, 1, nullptr},
        {"rediss://h:6379", nullptr, 0, 0, "rediss:// (TLS) is not supported"},
        {"http://h:6379", nullptr, 0, 0, "the scheme is not redis://"},
        {"redis://user:secret@h:6379", nullptr, 0, 0, "credentials belong in clusterRedisPassword"},
        {"redis://h:0", nullptr, 0, 0, "the port"},
        {"redis://h:70000", nullptr, 0, 0, "the port"},
        {"redis://h:x", nullptr, 0, 0, "the port"},
        {"redis://h:6379/16", nullptr, 0, 0, "the database"},
        {"redis://:6379", nullptr, 0, 0, "no host"},
    };
    for (const auto& c : cases) {
        auto [a, err] = ParseRedisURL(c.url);
        if (c.host == nullptr) {
            // ASSERT rather than EXPECT: without an error there is no text for the checks below to
            // search.
            ASSERT_TRUE(err) << c.url;
            // The refusal has to name the setting, since the URL comes from a configuration file
            // where the reader must find the line again.
            EXPECT_NE(err.Text().find("clusterRedisURL"), std::string::npos) << err.Text();
            EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.url << ": " << err.Text();
            // Matters for the row with "user:secret@": a refusal must not repeat the password, as
            // error texts tend to end up in logs.
            EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
            continue;
        }
        ASSERT_FALSE(err) << c.url << ": " << err.Text();
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.db, c.db) << c.url;
    }
}

// An Error converts to true when it holds a failure, so EXPECT_FALSE means that the id is
// accepted.
TEST(ClusterSettings, NodeIds) {
    EXPECT_FALSE(CheckNodeId("node-1.a_b"));
    EXPECT_TRUE(CheckNodeId(""));
    EXPECT_TRUE(CheckNodeId("a/b"));
    // One character over the limit of 64.
    EXPECT_TRUE(CheckNodeId(std::string(65, 'a')));
    std::string generated = GenerateNodeId();
    // The generated id contains the host name, so this also shows that the name of the machine
    // running the test yields an acceptable id.
    EXPECT_FALSE(CheckNodeId(generated)) << generated;
    // Two ids from one host differ only in their 8 random hex digits, 32 bits, so a chance match
    // is about one in four billion.
    EXPECT_NE(generated, GenerateNodeId());
}

// Takes key=value lines over clusterRedisURL and reads the cluster settings.
Result<std::optional<ClusterSettings>> settingsWith(std::string_view lines) {
    // Without this reset a value left by earlier code would pass for the default of a key that
    // `lines` does not mention.
    config::ResetForTest();
    // Without a URL the result would hold no settings at all. The URL and the node id are set
    // before `lines` is applied, so that a line may replace them.
    config::Set("clusterRedisURL", "redis://127.0.0.1:6379");
    config::Set("clusterNodeId", "n1");
    config::ForEachSetting(lines, "=", [](std::string_view key, std::string_view value) {
        config::Set(key, std::string(value));
    });
    // Read before the second reset. The result owns its strings and durations, so it stays valid
    // once the store is cleared.
    auto out = SettingsFromConfig();
    config::ResetForTest();
    return out;
}

// The liveness timings: the defaults when absent, whole seconds otherwise.
TEST(ClusterSettings, Timings) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // `deadline` is compared with both commandTimeout and connectTimeout, because
    // clusterCommandTimeoutSeconds sets the two. The second row has a TTL of exactly twice the
    // refresh period (4 and 2), the smallest that is accepted; the third has each value at its
    // upper bound.
    struct Case {
        const char* settings;
        milliseconds every, ttl;
        seconds keep;
        milliseconds deadline;
    } cases[] = {
        {"", milliseconds(1000), milliseconds(5000), seconds(120), milliseconds(2000)},
        {"clusterHeartbeatSeconds=2\nclusterHeartbeatTTLSeconds=4\nclusterMeetingKeepSeconds=1\n"
         "clusterCommandTimeoutSeconds=1",
         milliseconds(2000), milliseconds(4000), seconds(1), milliseconds(1000)},
        {"clusterHeartbeatSeconds=60\nclusterHeartbeatTTLSeconds=600\nclusterMeetingKeepSeconds=86400\n"
         "clusterCommandTimeoutSeconds=60",
         milliseconds(60000), milliseconds(600000), seconds(86400), milliseconds(60000)},
    };
    for (const auto& c : cases) {
        auto [settings, err] = settingsWith(c.settings);
        ASSERT_FALSE(err) << c.settings << ": " << err.Text();
        // The settings are optional, so their presence is asserted before they are dereferenced
        // below.
        ASSERT_TRUE(settings) << c.settings;
        EXPECT_EQ(settings->heartbeatEvery, c.every) << c.settings;
        EXPECT_EQ(settings->heartbeatTTL, c.ttl) << c.settings;
        EXPECT_EQ(settings->orphanedMeetingKeep, c.keep) << c.settings;
        EXPECT_EQ(settings->commandTimeout, c.deadline) << c.settings;
        EXPECT_EQ(settings->connectTimeout, c.deadline) << c.settings;
    }
}

// Bad timings: outside their bounds, not whole numbers, or a heartbeat key that
// does not outlive two refresh periods. The refusal names the key and the value.
TEST(ClusterSettings, BadTimings) {
    // Some rows depend on two keys. With only clusterHeartbeatSeconds=3 the TTL keeps its default
    // of 5, which is less than 2 * 3 = 6, so the refusal names the TTL although the other key was
    // set. In the same way 19 fails against 2 * 10 = 20. The TTL of twenty nines is too large for
    // 64 bits and must be refused, not wrapped round.
    struct Case {
        const char* settings;
        const char* error;  // a piece of the refusal
    } cases[] = {
        {"clusterHeartbeatSeconds=0", "clusterHeartbeatSeconds: [0] is not a whole number of seconds from 1 to 60"},
        {"clusterHeartbeatSeconds=61", "clusterHeartbeatSeconds: [61] is not a whole number of seconds from 1 to 60"},
        {"clusterHeartbeatSeconds=1.5", "clusterHeartbeatSeconds: [1.5] is not"},
        {"clusterHeartbeatSeconds=1s", "clusterHeartbeatSeconds: [1s] is not"},
        {"clusterHeartbeatSeconds=-1", "clusterHeartbeatSeconds: [-1] is not"},
        {"clusterHeartbeatTTLSeconds=1", "clusterHeartbeatTTLSeconds: [1] is not a whole number of seconds from 2 to "
                                         "600"},
        {"clusterHeartbeatTTLSeconds=99999999999999999999", "clusterHeartbeatTTLSeconds: [99999999999999999999] is"},
        {"clusterHeartbeatSeconds=3", "clusterHeartbeatTTLSeconds: [5] is less than twice clusterHeartbeatSeconds [3]"},
        {"clusterHeartbeatSeconds=10\nclusterHeartbeatTTLSeconds=19",
         "clusterHeartbeatTTLSeconds: [19] is less than twice clusterHeartbeatSeconds [10]"},
        {"clusterMeetingKeepSeconds=0", "clusterMeetingKeepSeconds: [0] is not a whole number of seconds from 1 to "
                                        "86400"},
        {"clusterMeetingKeepSeconds=86401", "clusterMeetingKeepSeconds: [86401] is not"},
        {"clusterMeetingKeepSeconds=two", "clusterMeetingKeepSeconds: [two] is not"},
        {"clusterCommandTimeoutSeconds=0",
         "clusterCommandTimeoutSeconds: [0] is not a whole number of seconds from 1 to 60"},
        {"clusterCommandTimeoutSeconds=61", "clusterCommandTimeoutSeconds: [61] is not"},
    };
    for (const auto& c : cases) {
        auto [settings, err] = settingsWith(c.settings);
        ASSERT_TRUE(err) << c.settings;
        EXPECT_FALSE(settings) << c.settings;
        // A search, not a comparison, so a row may give just the start of the message.
        EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.settings << ": " << err.Text();
    }
}

}  // namespace
}  // namespace brindle::cluster
