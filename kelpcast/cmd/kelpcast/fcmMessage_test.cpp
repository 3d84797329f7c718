// The FCM message as it goes on the wire, and how answers are read.
#include <gtest/gtest.h>

#include "fcmClient.hpp"
#include "jsonInput.hpp"
#include "serviceAccount.hpp"
#include "fcmMessage.hpp"

namespace kelpcast {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(FcmMessage, OptionsFollowTheType) {
    struct Case {
        std::string type;
        std::string priority;
        std::map<std::string, std::string> extraHeaders;
    };
    const std::vector<Case> cases = {
        {"receive_dm", "high", {}},
        {"receive_tweet", "normal", {{"apns-priority", "5"}, {"apns-collapse-id", "receive_tweet"}}},
        {"RECEIVE_DM", "normal", {{"apns-priority", "5"}}},
        {"", "normal", {{"apns-priority", "5"}}},
        {"alarm_todo", "high", {}},
        {"alarm_event", "high", {}},
        {"safety_mail", "high", {}},
        {"back_workflow", "high", {}},
        {"denial_workflow", "high", {}},
        {"request_workflow", "high", {}},
        {"denial_information", "high", {}},
        {"request_information", "high", {}},
        {"safety_notification", "high", {}},
        {"denial_workflow_doc_integrate", "high", {}},
        {"denial_workflow_doc", "normal", {{"apns-priority", "5"}}},
    };
    const auto now = system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(900);
    for (const auto& c : cases) {
        TextMap data{{"type", c.type}, {"id", "7"}};
        EXPECT_EQ(getConfigAndroid(data).Priority, c.priority) << c.type;
        EXPECT_EQ(getConfigAndroid(data).TTL, seconds(86400));
        auto apns = getConfigiOS(data, now);
        auto headers = c.extraHeaders;
        headers["apns-expiration"] = "1700086400";
        EXPECT_EQ(apns.Headers, headers) << c.type;
        EXPECT_EQ(apns.Payload.dump(), R"({"aps":{"sound":"default"}})");
    }
    // No "type" at all is a normal type.
    EXPECT_EQ(getConfigAndroid({}).Priority, "normal");
    EXPECT_EQ(getConfigiOS({}, now).Headers.count("apns-priority"), 1u);
}

TEST(FcmMessage, WireForm) {
    Message m;
    m.Token = "device-1";
    m.Data = {{"type", "receive_tweet"}, {"id", "9"}};
    m.Title = "Title \"x\"";
    m.Body = "";
    m.Android = getConfigAndroid(m.Data);
    m.APNS = getConfigiOS(m.Data, system_clock::time_point(seconds(100)));
    EXPECT_EQ(messageJson(m).dump(),
              R"({"token":"device-1","data":{"id":"9","type":"receive_tweet"},)"
              R"("notification":{"title":"Title \"x\"","body":""},)"
              R"("android":{"ttl":"86400s","priority":"normal"},)"
              R"("apns":{"headers":{"apns-collapse-id":"receive_tweet","apns-expiration":"86500","apns-priority":"5"},)"
              R"("payload":{"aps":{"sound":"default"}}}})");
}

TEST(FcmAnswer, ResultsAndErrorCodes) {
    const std::string unregistered =
        R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND","details":[)"
        R"({"@type":"type.googleapis.com/google.rpc.BadRequest"},)"
        R"({"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"UNREGISTERED"}]}})";
    struct Case {
        HttpAnswer answer;
        bool success;
        std::string messageId;
        std::string code;
    };
    const std::vector<Case> cases = {
        {{200, R"({"name":"projects/p/messages/1"})", ""}, true, "projects/p/messages/1", ""},
        {{404, unregistered, ""}, false, "", "UNREGISTERED"},
        // A code outside an FCM error detail is not FCM's error code.
        {{400, R"({"error":{"code":400,"details":[{"@type":"x","errorCode":"UNREGISTERED"}]}})", ""}, false, "", ""},
        {{503, "<html>busy</html>", ""}, false, "", ""},
        {{0, "", "Couldn't connect to server"}, false, "", ""},
        // An answer nested past the cap is not read: its code does not count.
        {{404, unregistered.substr(0, unregistered.size() - 2) + R"(,"x":)" + std::string(300, '[') +
                   std::string(300, ']') + "}}",
          ""},
         false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = sendResultOf(c.answer);
        EXPECT_EQ(r.Success, c.success) << c.answer.body;
        EXPECT_EQ(r.MessageID, c.messageId);
        EXPECT_EQ(r.ErrorCode, c.code) << c.answer.body;
        EXPECT_EQ(r.ErrorText.empty(), c.success);
    }
}

}  // namespace
}  // namespace kelpcast

namespace kelpcast {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonInput, DepthIsCappedAndTheCauseNamed) {
    EXPECT_FALSE(parseJsonInput(nested(kMaxJsonDepth), "x").err);
    EXPECT_FALSE(parseJsonInput(R"({"a":)" + nested(kMaxJsonDepth - 1) + "}", "x").err);
    for (const std::string& deep : {nested(kMaxJsonDepth + 1), R"({"a":)" + nested(kMaxJsonDepth) + "}",
                                    std::string(100000, '[')}) {
        auto parsed = parseJsonInput(deep, "the file");
        EXPECT_TRUE(parsed.tooDeep);
        EXPECT_EQ(parsed.err.Text(), "the file nests deeper than 256 levels");
    }
    auto bad = parseJsonInput("[1,", "the file");
    EXPECT_FALSE(bad.tooDeep);
    EXPECT_EQ(bad.err.Text(), "the file is not valid JSON");
}

TEST(ProjectId, OnlyTheDocumentedForms) {
    for (const char* good : {"suite-push-test", "abcdef", "a23456789012345678901234567890", "example.com:my-project",
                             "a-b-c-d-1"}) {
        EXPECT_TRUE(isProjectId(good)) << good;
    }
    for (const char* bad : {"", "abcde", "a234567890123456789012345678901", "1abcdef", "-abcdef", "abcdef-",
                            "Suite-push", "suite_push", "suite/../push", "suite?push", "suite push", "suite%2fpush",
                            "example.com:", ":my-project", "example..com:my-project", "Example.com:my-project",
                            "a:b:my-project"}) {
        EXPECT_FALSE(isProjectId(bad)) << bad;
    }
    EXPECT_FALSE(isProjectId(std::string_view("suite-push\0x", 12)));
}

}  // namespace
}  // namespace kelpcast
