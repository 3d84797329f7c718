/*
 * Pins down the error texts of the getters, the number format and the nesting limit of the JSON
 * functions. Most cases decode a literal, run a getter or Marshal on it and compare exact strings,
 * so a change of wording or format shows up here. The depth tests generate their input and use the
 * error text to tell a refusal for depth from one for malformed text.
 */
#include "brindle/pkg/mapper/mapper.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::mapper {
namespace {

// A decoding failure is recorded along with the text, but the calling test still goes on.
Map parse(std::string_view text) {
    auto [m, err] = Unmarshal(text);
    EXPECT_FALSE(err) << text;
    return m;
}

TEST(Getters, ErrorTexts) {
    Map m = parse(R"({"id":5,"s":"x","n":null,"data":"text","b":true,"list":[1]})");
    EXPECT_EQ(GetStringFromMap("id", m).err.Text(), "key [id] is not string.");
    // Null counts as a value of the wrong type, not as an absent key.
    EXPECT_EQ(GetStringFromMap("n", m).err.Text(), "key [n] is not string.");
    EXPECT_EQ(GetStringFromMap("id", parse("{}")).err.Text(), "key [id] is not present.");
    EXPECT_EQ(GetNumberFromMap("s", m).err.Text(), "key [s] is not number.");
    EXPECT_EQ(GetBooleanFromMap("id", m).err.Text(), "key [id] is not boolean.");
    EXPECT_EQ(GetMapFromMap("data", m).err.Text(), "key [data] is not map. text");
    EXPECT_EQ(GetMapFromMap("n", m).err.Text(), "key [n] is not map. null");
    EXPECT_EQ(GetArrayFromMap("b", m).err.Text(), "key [b] is not array.");
    EXPECT_EQ(GetStringFromMap("s", m).value, "x");
    EXPECT_TRUE(GetBooleanFromMap("b", m).value);
    EXPECT_EQ(GetNumberFromMap("id", parse(R"({"id":12})")).value, 12.0);
}

TEST(Getters, NestedValuesAreReferencesIntoTheParent) {
    Map m = parse(R"({"data":{"x":1},"list":[1]})");
    auto [data, err] = GetMapFromMap("data", m);
    ASSERT_FALSE(err);
    (*data)["y"] = 2;
    auto [list, lerr] = GetArrayFromMap("list", m);
    ASSERT_FALSE(lerr);
    list->push_back(3);
    // Both edits appear in the parent, which shows that the getters handed out pointers and not
    // copies. The added 2 and 3 are stored as integers, yet print in the same form as the decoded
    // doubles.
    EXPECT_EQ(Marshal(m), R"({"data":{"x":1,"y":2},"list":[1,3]})");
}

TEST(Getters, SessionKeys) {
    types::MemorySession s;
    EXPECT_EQ(GetStringFromSession("user_id", s).err.Text(), "key [user_id] is not present.");
    s.Keys().Set("user_id", std::string("u1"));
    // An empty std::any makes the key present without a value, so the type error is expected
    // below.
    s.Keys().Set("auth_timer", std::any());
    EXPECT_EQ(GetStringFromSession("user_id", s).value, "u1");
    EXPECT_EQ(GetStringFromSession("auth_timer", s).err.Text(), "key [auth_timer] is not string.");
}

TEST(Json, NumbersAreDoublesAndWrittenWithoutNeedlessFraction) {
    Map m = parse(R"({"b":1,"a":[2.5,-0.0,1e21,1e-7,100000000000000000000,3],"c":"\u00e9\"<"})");
    EXPECT_TRUE(m["b"].is_number_float());
    EXPECT_EQ(Marshal(m), "{\"a\":[2.5,-0,1e+21,1e-07,100000000000000000000,3],\"b\":1,\"c\":\"\xc3\xa9\\\"<\"}");
}

TEST(Json, RefusesMalformedText) {
    // Covers empty input, unclosed and incomplete values, a trailing comma, a cut-off literal and
    // text after a complete value.
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}x"}) {
        EXPECT_TRUE(Unmarshal(bad).err) << bad;
    }
}

// `depth` levels of objects or arrays (alternating from `first`) around a number.
std::string nested(size_t depth, char first) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
        // True on even levels when `first` is '[' and on odd levels otherwise. Depth 2 from '['
        // gives [{"k":1}].
        bool array = (first == '[') == (i % 2 == 0);
        open += array ? "[" : "{\"k\":";
        close += array ? "]" : "}";
    }
    // Closers were collected from the outermost level inwards, but have to appear innermost first.
    std::reverse(close.begin(), close.end());
    return open + "1" + close;
}

TEST(Json, NestingIsBoundedAndTheBoundIsExact) {
    struct Case {
        size_t depth;
        char first;
        bool ok;
    };
    for (auto [depth, first, ok] : std::vector<Case>{{kMaxDepth, '[', true},
                                                     {kMaxDepth, '{', true},
                                                     {kMaxDepth + 1, '[', false},
                                                     {kMaxDepth + 1, '{', false},
                                                     {12'000, '[', false},
                                                     {1'000'000, '{', false}}) {
        auto [m, err] = Unmarshal(nested(depth, first));
        EXPECT_EQ(err.Text(), ok ? "" : "invalid JSON: nested deeper than 256 levels") << depth << first;
    }
    // A bound of the caller's own, and siblings do not add up: only nesting counts.
    EXPECT_TRUE(Unmarshal("[[1],[2],{\"a\":[3]}]", 2).err);
    // The brackets open four containers here, but never more than two at once, so a limit of 2
    // accepts them. The line above puts a list inside the object, which is a third level.
    EXPECT_FALSE(Unmarshal("[[1],[2],{\"a\":3}]", 2).err);
    EXPECT_EQ(Marshal(Unmarshal("[[1],[2],{\"a\":3}]", 2).value), "[[1],[2],{\"a\":3}]");
}

TEST(Json, AnUnclosedDeepTextIsRefusedAtTheBoundNotAtItsEnd) {
    // Ten million opening brackets: refused as too deep, before the parser reads to the end
    // (where it would find the text malformed).
    auto [m, err] = Unmarshal(std::string(10'000'000, '['));
    EXPECT_EQ(err.Text(), "invalid JSON: nested deeper than 256 levels");
}

}  // namespace
}  // namespace brindle::mapper
