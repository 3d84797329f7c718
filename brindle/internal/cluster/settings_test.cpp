#include "brindle/internal/cluster/settings.hpp"

#include <gtest/gtest.h>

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
            ASSERT_TRUE(err) << c.url;
            EXPECT_NE(err.Text().find("clusterRedisURL"), std::string::npos) << err.Text();
            EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.url << ": " << err.Text();
            EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
            continue;
        }
        ASSERT_FALSE(err) << c.url << ": " << err.Text();
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.db, c.db) << c.url;
    }
}

TEST(ClusterSettings, NodeIds) {
    EXPECT_FALSE(CheckNodeId("node-1.a_b"));
    EXPECT_TRUE(CheckNodeId(""));
    EXPECT_TRUE(CheckNodeId("a/b"));
    EXPECT_TRUE(CheckNodeId(std::string(65, 'a')));
    std::string generated = GenerateNodeId();
    EXPECT_FALSE(CheckNodeId(generated)) << generated;
    EXPECT_NE(generated, GenerateNodeId());
}

}  // namespace
}  // namespace brindle::cluster
