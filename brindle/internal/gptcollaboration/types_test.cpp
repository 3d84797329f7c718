/*
 * Pins down the exact texts that the records, the log printing, the credential masking and the
 * query unescaping produce. Most tests run a table of inputs through one function and compare
 * whole strings, so a change in wording, key order or number format shows up here. JSON inputs
 * mostly enter through DecodeObject, the rest as raw text or through nlohmann's own parser. The
 * tests share no state and can run in any order.
 */
#include "brindle/internal/gptcollaboration/types.hpp"

#include <gtest/gtest.h>

#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration::types {
namespace {

// Uses EXPECT because ASSERT needs a function returning void; after a failed parse the test goes
// on with whatever value came back.
nlohmann::json parse(std::string_view text) {
    auto [v, err] = DecodeObject(text);
    EXPECT_FALSE(err) << text;
    return v;
}

TEST(Records, ReplyDecodesFromAMapWhoseNumbersAreDoubles) {
    // The input covers the lenient cases in one go: an unknown member, a null list element and a
    // null "error".
    auto [r, err] = DecodeResponse(parse(
        R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"m","unknown":[1],)"
        R"("usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7},)"
        R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"A"}},null],)"
        R"("error":null})"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Id, "c1");
    EXPECT_EQ(r.CreatedTime, 1700000000);
    EXPECT_EQ(r.UsedToken.TotalTokens, 7);
    ASSERT_EQ(r.AnswerList.size(), 2u);
    EXPECT_EQ(r.AnswerList[0].FisnishReason, "stop");
    EXPECT_EQ(r.AnswerList[0].Message.Content, "A");
    // The null choice still counts as an element and holds default values.
    EXPECT_EQ(r.AnswerList[1].Message.Content, "");
    EXPECT_FALSE(r.ErrorInfo.has_value()) << "a null error is no error";

    auto refusal = DecodeResponse(parse(R"({"error":{"code":"c","message":"m","details":{"x":1}}})"));
    ASSERT_FALSE(refusal.err);
    ASSERT_TRUE(refusal.value.ErrorInfo.has_value());
    // "param" is absent from the input, so nothing stands between "Param:" and the next field
    // name.
    EXPECT_EQ(Describe(*refusal.value.ErrorInfo), "&{Code:c Message:m Param: Details:map[x:1]}");
}

TEST(Records, MembersOfTheWrongTypeAreErrors) {
    struct Case {
        const char* reply;
        const char* error;
    };
    // A number refused as int64 is quoted with its value, as in "number 1.5", whereas one refused
    // as a string is only called "number". Nested members show the dotted path and list elements
    // their index.
    for (const auto& c : std::vector<Case>{
             {R"({"created":1.5})", "json: cannot unmarshal number 1.5 into field [created] of type int64"},
             {R"({"created":1e300})", "json: cannot unmarshal number 1e+300 into field [created] of type int64"},
             {R"({"usage":{"total_tokens":true}})", "json: cannot unmarshal bool into field [usage.total_tokens] of type int64"},
             {R"({"choices":{}})", "json: cannot unmarshal object into field [choices] of type list"},
             {R"({"choices":[{"message":{"content":7}}]})",
              "json: cannot unmarshal number into field [choices[0].message.content] of type string"},
             {R"({"error":{"details":[1]}})", "json: cannot unmarshal array into field [error.details] of type map"},
         }) {
        EXPECT_EQ(DecodeResponse(parse(c.reply)).err.Text(), c.error) << c.reply;
    }
}

TEST(Records, ChatRequestKeepsRecordOrder) {
    // The quotes in the content tell the two outputs apart: the request body escapes them, the log
    // form prints them raw.
    SendParametersForGPTRequest p{.Model = "m", .Messages = {{.Role = "user", .Content = "say \"hi\""}}};
    EXPECT_EQ(EncodeRequest(p), R"({"model":"m","messages":[{"role":"user","content":"say \"hi\""}]})");
    EXPECT_EQ(Describe(p), R"({Model:m Messages:[{Role:user Content:say "hi"}]})");
    EXPECT_EQ(EncodeRequest({}), R"({"model":"","messages":[]})");
}

TEST(Printing, ValuesPrintAsTheLogsShowThem) {
    struct Case {
        const char* json;
        const char* printed;
    };
    // The second row sits on the limits of the number format: 100000 and 0.0001 are the last
    // values printed in full on their side, 1000000 and 0.00001 the first in exponent form.
    // Negative zero keeps its sign.
    for (const auto& c : std::vector<Case>{
             {R"({"b":[1,"x",null,true],"a":{"z":2.5}})", "map[a:map[z:2.5] b:[1 x <nil> true]]"},
             {R"({"n":[100000,1000000,123456789,0.0001,0.00001,-0.0,1e21]})",
              "map[n:[100000 1e+06 1.23456789e+08 0.0001 1e-05 -0 1e+21]]"},
             {"{}", "map[]"},
         }) {
        EXPECT_EQ(Describe(parse(c.json)), c.printed) << c.json;
    }
    // The token is the parameter's name here, so "Zed" is hidden and its value "1" remains.
    EXPECT_EQ(Describe(SaveParameters{{"cmd", "x"}, {"Zed", "1"}, {"content", "a b"}}, "Zed"),
              "map[***:1 cmd:x content:a b]");
}

TEST(Masking, CredentialMembersAreMaskedInMapsAndInText) {
    auto masked = parse(R"({"session_id":"s","x":{"token":5,"access_key":"k","session":["a"]}})");
    // MaskJSON works in place and replaces the whole value with a string, whether it was text, a
    // number or a list.
    Credentials().MaskJSON(masked);
    EXPECT_EQ(mapper::Marshal(masked), R"({"session_id":"***","x":{"access_key":"***","session":"***","token":"***"}})");
    EXPECT_EQ(Describe(parse(R"({"session_id":"s","x":{"token":5,"access_key":"k","session":["a"]},"y":[1]})"),
                       Credentials()),
              "map[session_id:*** x:map[access_key:*** session:*** token:***] y:[1]]");

    struct Case {
        const char* text;
        const char* masked;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"session_id":"abc","user_id":"u"})", R"({"session_id":"***","user_id":"u"})"},
             {R"({"session_id" : "a\"b", "token":12,"x":"session_id"})", R"({"session_id" : "***", "token":"***","x":"session_id"})"},
             {R"({"content":"say \"token\": now","session":"s)", R"({"content":"say \"token\": now","session":"***")"},
             {R"({"access_key":)", R"({"access_key":"***")"},
             {"no json at all", "no json at all"},
             {R"({"access\u005fkey":"k","session_\u0069d":"s"})", R"({"access\u005fkey":"***","session_\u0069d":"***"})"},
             {"cmd=x&session_id=s&token=t", "cmd=x&session_id=***&token=***"},
         }) {
        EXPECT_EQ(Credentials().MaskText(c.text), c.masked) << c.text;
    }
}

// What a message nested 12,000 deep becomes in a log line, parsed or not: the
// masking and the printing keep their own stacks.
TEST(Masking, AnyDepthIsMaskedAndPrintedWithoutRecursion) {
    // One secret lies at the top and one beneath all the brackets, so a walk that gave up early
    // would leave the second in the output. "user_id" is not a credential name, so its nested
    // lists must come out in full.
    const size_t depth = 12000;
    const std::string text = R"({"action":"connect","session_id":"SECRET","user_id":)" + std::string(depth, '[') +
                             R"({"token":"SECRET"})" + std::string(depth, ']') + "}";
    const std::string masked = Credentials().MaskText(text);
    EXPECT_EQ(masked.find("SECRET"), std::string::npos);
    auto parsed = nlohmann::json::parse(text);
    // Printed before MaskJSON runs, while the tree still holds the secrets, so this checks the
    // masking done by Describe itself.
    const std::string printed = Describe(parsed, Credentials());
    EXPECT_EQ(printed, "map[action:connect session_id:*** user_id:" + std::string(depth, '[') + "map[token:***]" +
                           std::string(depth, ']') + "]");
    // Masking the tree first and printing it plainly must give the same line as masking while
    // printing.
    Credentials().MaskJSON(parsed);
    EXPECT_EQ(Describe(parsed), printed);
}

TEST(QueryCoding, UnescapesAQueryComponentAndRefusesBadEscapes) {
    struct Case {
        const char* in;
        const char* out;
        const char* error;
    };
    // A null error marks a row that must succeed. "%2b" yields a plus that is not turned into a
    // space again. Errors quote at most the three characters from the '%' on, fewer at the end of
    // the input, with a control byte shown as an escape.
    for (const auto& c : std::vector<Case>{
             {"%7B%22a%22%3A1%7D", "{\"a\":1}", nullptr},
             {"a+b%2b", "a b+", nullptr},
             {"%zz", nullptr, R"(invalid URL escape "%zz")"},
             {"ab%4", nullptr, R"(invalid URL escape "%4")"},
             {"%", nullptr, R"(invalid URL escape "%")"},
             {"%\x01x", nullptr, R"(invalid URL escape "%\x01x")"},
         }) {
        auto [out, err] = http::QueryUnescape(c.in);
        if (c.error) {
            EXPECT_EQ(err.Text(), c.error) << c.in;
        } else {
            EXPECT_FALSE(err) << c.in;
            EXPECT_EQ(out, c.out);
        }
    }
}

}  // namespace
}  // namespace brindle::gptcollaboration::types
