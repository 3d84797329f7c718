#include "brindle/internal/common/mask.hpp"

#include <gtest/gtest.h>

namespace brindle::common {
namespace {

TEST(MaskText, EscapesLevelsAndFormsHideTheValue) {
    const CredentialNames names{"sessionId", "session", "token"};
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
    };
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
        EXPECT_EQ(out.find("SEC"), std::string::npos) << c.name;
    }
}

// A text nested 12,000 levels deep, parsed or not, is masked on the heap.
TEST(MaskText, AnyDepthWithoutRecursion) {
    const CredentialNames names{"token"};
    const size_t depth = 12000;
    std::string deep = R"({"action":"connect","user_id":)" + std::string(depth, '[') + R"({"token":"SECRET"})" +
                       std::string(depth, ']') + "}";
    std::string masked = names.MaskText(deep);
    EXPECT_EQ(masked.find("SECRET"), std::string::npos);
    EXPECT_EQ(masked.size(), deep.size() - 3);  // "SECRET" became "***"
    EXPECT_EQ(names.MaskText(deep.substr(0, deep.size() / 2 + 10)).find("SECRET"), std::string::npos);

    auto parsed = nlohmann::json::parse(deep);
    names.MaskJSON(parsed);
    const nlohmann::json* inner = &parsed["user_id"];
    for (size_t i = 0; i < depth; ++i) inner = &(*inner)[0];
    EXPECT_EQ((*inner)["token"], "***");
}

}  // namespace
}  // namespace brindle::common
