#include "brindle/internal/smartviewer/meetingKey.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brindle::smartviewer {
namespace {

// Module and ID come from clients: pairs that a plain separator would mix up
// keep texts of their own and read back as themselves.
TEST(MeetingKeyTest, EveryPairHasItsOwnTextAndReadsBack) {
    const MeetingKey keys[] = {
        {"cabinet", "7"}, {"workflow", "7"}, {"a:b", "c"}, {"a", "b:c"}, {"", "7"}, {"7", ""}, {"", ""},
        {"1:x", "y"},     {"1", "x:y"},      {"a|b", "\n"}, {std::string("n\0l", 3), "7"},
    };
    EXPECT_EQ(EncodeMeetingKey({"cabinet", "7"}), "7:cabinet:7");
    std::set<std::string> texts;
    for (const MeetingKey& key : keys) {
        const std::string text = EncodeMeetingKey(key);
        EXPECT_TRUE(texts.insert(text).second) << text;
        EXPECT_EQ(DecodeMeetingKey(text), key) << text;
    }
}

TEST(MeetingKeyTest, TextsNotWrittenByEncodeAreRefused) {
    for (const char* text : {"", "7", ":7", "x:cabinet:7", "7:cabinet", "7:cabinet7", "3:ab", "07:cabinet:7",
                             "+7:cabinet:7", "-1::", "99999999999999999999999:x:y"}) {
        EXPECT_EQ(DecodeMeetingKey(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace brindle::smartviewer
