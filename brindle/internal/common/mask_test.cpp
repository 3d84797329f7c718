/*
 * Checks credential masking by feeding fixed texts through MaskText and comparing the whole
 * output, so a change to anything beside the value fails as surely as a leaked one. Secrets in the
 * tables begin with "SEC", which lets two of the loops also search the output for a leftover
 * piece. The tests move from strict JSON and form text to percent-encoded and hand-written pairs,
 * then to texts that must stay untouched, the shared AnyCredentials list, and finally very deep
 * nesting, where MaskJSON is checked on the parsed form as well.
 */
#include "brindle/internal/common/mask.hpp"

#include <gtest/gtest.h>

namespace brindle::common {
namespace {

TEST(MaskText, EscapesLevelsAndFormsHideTheValue) {
    // "session" is a prefix of "sessionId", so a name matched by prefix instead of as a whole
    // would show up in these tables.
    const CredentialNames names{"sessionId", "session", "token"};
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
    };
    // Quotes follow the level of the value: the bare 5 in {\"token\":5} becomes \"***\" one level
    // down, and two levels down the quotes are \\\". A text cut off inside or before its value
    // still gets a complete "***", but the brackets left open are not closed. The last case keeps
    // its text because the outer text is valid JSON and the inner string does not look like JSON,
    // so hand-written pairs are not searched for in it.
    const Case cases[] = {
        {"plain member", R"({"sessionId":"SECRET","x":"y"})", R"({"sessionId":"***","x":"y"})"},
        {"escaped name", R"({"session\u0049d":"SECRET"})", R"({"session\u0049d":"***"})"},
        {"escaped quote in the value", R"({"token":"SEC\"RET","x":1})", R"({"token":"***","x":1})"},
        {"number, object and list values", R"({"token":12,"session":{"a":"SECRET"},"sessionId":["SECRET"]})",
         R"({"token":"***","session":"***","sessionId":"***"})"},
        {"cut off inside the value", R"({"token":"SECRET)", R"({"token":"***")"},
        {"cut off before the value", R"({"token":)", R"({"token":"***")"},
        {"JSON inside a string, escaped quote in the value",
         R"({"metadata":"{\"session\":\"SEC\\\"RET\",\"x\":1}"})", R"({"metadata":"{\"session\":\"***\",\"x\":1}"})"},
        {"JSON inside a cut-off string", R"({"metadata":"{\"session\":\"SECRET\",)",
         R"({"metadata":"{\"session\":\"***\",)"},
        {"escaped name one level down", R"({"m":"{\"to\\u006ben\":\"SECRET\"}"})", R"({"m":"{\"to\\u006ben\":\"***\"}"})"},
        {"two levels down", R"({"a":"{\"b\":\"{\\\"token\\\":\\\"SECRET\\\"}\"}"})",
         R"({"a":"{\"b\":\"{\\\"token\\\":\\\"***\\\"}\"}"})"},
        {"a number one level down", R"({"m":"{\"token\":5}"})", R"({"m":"{\"token\":\"***\"}"})"},
        {"form text", "a=1&token=SECRET&b=2", "a=1&token=***&b=2"},
        {"percent-encoded name", "to%6Ben=SECRET", "to%6Ben=***"},
        {"query inside a JSON string", R"({"url":"https://h/p?session=SECRET&x=1"})",
         R"({"url":"https://h/p?session=***&x=1"})"},
        {"name without a colon is no member", R"({"x":"token","token2":"keep"})", R"({"x":"token","token2":"keep"})"},
        {"other names stay", R"({"tokens":"keep","sid":"keep"} tokens=keep)", R"({"tokens":"keep","sid":"keep"} tokens=keep)"},
        {"no JSON at all", "no json at all", "no json at all"},
        {"a string that is no JSON text", R"({"content":"say \"token\": now"})", R"({"content":"say \"token\": now"})"},
    };
    for (const auto& c : cases) {
        std::string out = names.MaskText(c.text);
        EXPECT_EQ(out, c.masked) << c.name;
        // Looks for a fragment of the secret apart from the expected text, so a table entry that
        // itself kept part of a value would fail too.
        EXPECT_EQ(out.find("SEC"), std::string::npos) << c.name;
    }
}

// Bodies sent percent-encoded and messages that are no JSON, as browsers and
// scripts send them by mistake: the value goes, in the encoding it stood in.
TEST(MaskText, PercentEncodedAndHandWrittenPairsHideTheValue) {
    const CredentialNames names{"sessionId", "session", "token"};
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
    };
    // The value's own delimiters decide what is left standing. Encoded double quotes stay as %22,
    // and one is added when the text is cut off, while a cut-off single-quoted value gets no
    // closing quote. An object after a single-quoted name becomes a bare ***, without quotes. Bare
    // values end at a comma, a closing brace, a newline or a semicolon: "session = SECRET;x=1"
    // keeps ";x=1". In form encoding "+" is a blank inside the quotes, so "SE+CRET" goes as one
    // value.
    const Case cases[] = {
        {"percent-encoded body", "%7B%22session%22%3A%20%22SECRET%22%2C%22x%22%3A1%7D",
         "%7B%22session%22%3A%20%22***%22%2C%22x%22%3A1%7D"},
        {"form-encoded body, blanks as +", "%7B%22token%22%3A+%22SE+CRET%22%7D", "%7B%22token%22%3A+%22***%22%7D"},
        {"lower-case escapes, escaped quote in the value", "%7b%22token%22%3a%22SEC%5C%22RET%22%2c%22x%22%3a1%7d",
         "%7b%22token%22%3a%22***%22%2c%22x%22%3a1%7d"},
        {"percent-encoded name", "%7B%22to%6Ben%22%3A%22SECRET%22%7D", "%7B%22to%6Ben%22%3A%22***%22%7D"},
        {"percent-encoded JSON in a query value", "data=%7B%22token%22%3A%22SECRET%22%7D&x=1",
         "data=%7B%22token%22%3A%22***%22%7D&x=1"},
        {"percent-encoded JSON in a JSON string", R"({"m":"%7B%22token%22%3A%22SECRET%22%7D"})",
         R"({"m":"%7B%22token%22%3A%22***%22%7D"})"},
        {"percent-encoded JSON cut off", "%7B%22token%22%3A%22SECR", "%7B%22token%22%3A%22***%22"},
        {"single-quoted names and values", "{'sessionId':'SECRET','token':'SECRET','x':'y'}",
         "{'sessionId':'***','token':'***','x':'y'}"},
        {"escaped quote in a single-quoted value", R"({'token':'SEC\'RET','x':1})", R"({'token':'***','x':1})"},
        {"single quotes cut off", "{'token':'SECRET", "{'token':'***"},
        {"bare names", "{token: SECRET, sessionId:SECRET}", "{token: ***, sessionId:***}"},
        {"bare pairs", "token: SECRET\nsession = SECRET;x=1", "token: ***\nsession = ***;x=1"},
        {"quoted value after =", R"(token="SEC RET" x)", R"(token="***" x)"},
        {"object value", "{'token':{'a':'SECRET'}}", "{'token':***}"},
        {"single quotes in a JSON string", R"({"metadata":"{'session':'SECRET'}"})",
         R"({"metadata":"{'session':'***'}"})"},
        {"percent-encoded single quotes", "%7B'token'%3A'SECRET'%7D", "%7B'token'%3A'***'%7D"},
        {"JSON with a trailing comma", R"({"token":"SECRET",})", R"({"token":"***",})"},
    };
    for (const auto& c : cases) {
        std::string out = names.MaskText(c.text);
        EXPECT_EQ(out, c.masked) << c.name;
        EXPECT_EQ(out.find("SEC"), std::string::npos) << c.name;
    }
}

// What only looks a little like a credential stays as it was.
TEST(MaskText, OrdinaryTextStays) {
    const CredentialNames names{"sessionId", "session", "token"};
    // Each text comes close to one rule: a name with no ":" or "=" after it, a longer name that
    // contains a credential, another letter case, or a credential standing as a value. The last
    // two hold percent signs: "%41%42" decodes to "AB", yet the output must keep the encoded form,
    // since decoding serves only the search.
    for (const std::string text : {
             "the token expired at 10:30",
             "tokens: 5, x-token: 6, session_token: 7, mytoken=8",
             "Token: 5 SessionId: 6",
             "session ended; token,",
             R"({"content":"token: keep","session_note":"a=b"})",
             R"({"content":"{'x':'token'}"})",
             "100% sure, 50%25 off",
             "a=b&c=%41%42",
         }) {
        EXPECT_EQ(names.MaskText(text), text);
    }
}

// Access lines and unknown routes mask the names of every module and "password".
TEST(MaskText, QueryStringsWithAnyModulesCredentials) {
    struct Case {
        std::string text;
        std::string masked;
    };
    // A percent-encoded delimiter belongs to the value: in "SEC%22RET" the %22 does not end it,
    // and the whole span up to "&" goes. The encoded name "pass%77ord" is matched decoded but
    // written back as it came. "passwords" is a different name and keeps its value.
    const Case cases[] = {
        {"/api?token=SECRET&sessionId=SECRET&access_key=SECRET&password=SECRET&x=1",
         "/api?token=***&sessionId=***&access_key=***&password=***&x=1"},
        {"/p?session_id=SEC%22RET&session=SEC%2BRET", "/p?session_id=***&session=***"},
        {"/p?pass%77ord=SECRET", "/p?pass%77ord=***"},
        {"/p?q=%7B%22access_key%22%3A%22SECRET%22%7D", "/p?q=%7B%22access_key%22%3A%22***%22%7D"},
        {"/p?passwords=keep&user=keep", "/p?passwords=keep&user=keep"},
    };
    // The rows have no name, so the input text labels a failure.
    for (const auto& c : cases) EXPECT_EQ(AnyCredentials().MaskText(c.text), c.masked) << c.text;
}

// A text nested 12,000 levels deep, parsed or not, is masked on the heap.
TEST(MaskText, AnyDepthWithoutRecursion) {
    const CredentialNames names{"token"};
    const size_t depth = 12000;
    // The secret sits inside 12,000 lists, with ordinary members around them, so the search has to
    // go through every level to reach it.
    std::string deep = R"({"action":"connect","user_id":)" + std::string(depth, '[') + R"({"token":"SECRET"})" +
                       std::string(depth, ']') + "}";
    std::string masked = names.MaskText(deep);
    EXPECT_EQ(masked.find("SECRET"), std::string::npos);
    // The quotes around the value stay, so six letters become three and the length drops by
    // exactly 3; a lost or added bracket would change it too.
    EXPECT_EQ(masked.size(), deep.size() - 3);  // "SECRET" became "***"
    EXPECT_EQ(names.MaskText(deep.substr(0, deep.size() / 2 + 10)).find("SECRET"), std::string::npos);

    auto parsed = nlohmann::json::parse(deep);
    names.MaskJSON(parsed);
    const nlohmann::json* inner = &parsed["user_id"];
    // "user_id" holds the outermost list and each [0] goes one list further in, so after `depth`
    // steps `inner` is the object with the token. Going through a const pointer reads the elements
    // without creating missing ones.
    for (size_t i = 0; i < depth; ++i) inner = &(*inner)[0];
    EXPECT_EQ((*inner)["token"], "***");
}

}  // namespace
}  // namespace brindle::common
