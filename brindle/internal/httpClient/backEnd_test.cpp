/*
 * Checks the request builders and the answer decoder, first on plain values and then over a real
 * exchange with a local test server. The early tests compare exact strings, which pins down
 * parameter order, escaping and error texts. The last one runs a coroutine that sends a built
 * request and decodes the reply, then inspects what the server recorded.
 */
#include "brindle/internal/httpClient/backEnd.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::httpClient {
namespace {

TEST(BackEnd, EncodesParametersInNameOrder) {
    // The last character is two bytes in UTF-8, and each byte gets its own escape.
    EXPECT_EQ(QueryEscape("a b+c/d~e_f.g-h%=&\xc3\xa9"), "a+b%2Bc%2Fd~e_f.g-h%25%3D%26%C3%A9");
    // The map orders names by byte value before they are escaped, so the capital T (0x54) puts
    // "Tok en" ahead of "cmd" (0x63). The two values of "id" keep their given order.
    EXPECT_EQ(EncodeValues({{"module", {"vode"}}, {"cmd", {"svwrmeetingdetail"}}, {"Tok en", {"1"}}, {"id", {"7", "8"}}}),
              "Tok+en=1&cmd=svwrmeetingdetail&id=7&id=8&module=vode");
    EXPECT_EQ(EncodeValues({}), "");
    EXPECT_EQ(SessionCookie("s/1+2 3"), "qzvSid=s%2F1%2B2+3");
}

TEST(BackEnd, BuildsTheThreeKindsOfRequest) {
    Request get = NewGetRequest("http://suite/vode.cgi", {{"cmd", {"x"}}, {"a", {"1"}}}, "sid");
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.url, "http://suite/vode.cgi?a=1&cmd=x");
    EXPECT_EQ(get.headers, (helper::Headers{{"Cookie", "qzvSid=sid"}}));
    // The URL already has a "?", so the encoded pair is joined with "&".
    EXPECT_EQ(NewGetRequest("http://suite/vode.cgi?fixed=1", {{"cmd", {"x"}}}, "").url,
              "http://suite/vode.cgi?fixed=1&cmd=x");
    EXPECT_TRUE(NewGetRequest("http://suite/", {}, "").headers.empty());

    Request form = NewFormPostRequest("http://suite/tvxargpt.cgi", {{"cmd", {"gptcontentsend"}}, {"content", {"a b"}}}, "s");
    EXPECT_EQ(form.method, "POST");
    EXPECT_EQ(form.body, "cmd=gptcontentsend&content=a+b");
    // The comparison covers order too: the content type comes first, the cookie is appended after
    // it.
    EXPECT_EQ(form.headers, (helper::Headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "qzvSid=s"}}));

    Request json = NewJSONPostRequest("http://suite/hook", R"({"a":1})");
    EXPECT_EQ(json.body, R"({"a":1})");
    EXPECT_EQ(json.headers, (helper::Headers{{"Content-Type", "application/json"}}));
}

TEST(BackEnd, DecodesOnlyA200WithAJSONObject) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // empty: decoded
    };
    // The 500 case carries a valid object, which shows that the status alone is enough to fail.
    // The list parses as JSON but is refused for its type.
    const Case cases[] = {
        {200, R"({"status":"ok","id":"u1"})", ""},
        {500, R"({"status":"ok"})", "unexpected status code from the web application: [500]"},
        {200, R"(["status"])", "the answer of the web application is not a JSON object: [list]"},
        {200, "", "x"},
        {200, "<html>", "x"},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, since all cases share the same assertions.
        SCOPED_TRACE(c.body);
        auto got = DecodeObjectAnswer(Response{c.status, {}, c.body});
        if (c.error.empty()) {
            // An assertion that ends the test here, so the value is not read from a failed result.
            ASSERT_FALSE(got.err) << got.err.Text();
            EXPECT_EQ(got.value["id"], "u1");
        } else if (c.error == "x") {
            // Only the presence of an error is checked, so a change in the parser's wording does
            // not break the test.
            EXPECT_TRUE(got.err);  // the JSON parser's own text
        } else {
            EXPECT_EQ(got.err.Text(), c.error);
        }
    }
}

// (Braced lists inside a coroutine trip g++ 12: the request is built by the caller.)
boost::asio::awaitable<Result<mapper::Map>> ask(Request request) {
    auto sent = co_await Do(std::move(request));
    // A failed exchange keeps its own error; otherwise the decoder would report status 0 of an
    // empty response instead.
    if (sent.err) co_return Result<mapper::Map>{{}, sent.err};
    co_return DecodeObjectAnswer(sent.value);
}

TEST(BackEnd, TheRequestReachesTheWebApplicationAsBuilt) {
    testhttp::TestServer app([](const testhttp::RecordedRequest&) {
        return testhttp::Reply::JSON(200, R"({"id":"u1","status":"ok","user_type":1})");
    });
    config::ResetForTest();
    config::Set("nodeBasicUser", "suite");
    config::Set("nodeBasicPassword", "pw");
    SetTransportsForTest({}, {});
    SetUpHttpClient();

    boost::asio::io_context io;
    Result<mapper::Map> answer;
    boost::asio::co_spawn(io, ask(NewGetRequest(app.URL("/cgi-bin/vode.cgi"),
                                                 {{"cmd", {"svwrlogindetail"}}, {"tok/en", {"1"}}}, "s+1")),
                          [&](std::exception_ptr, Result<mapper::Map> r) { answer = std::move(r); });
    // Runs the coroutine on this thread and returns when no work is left, so the completion
    // handler has stored its result before the assertions read it.
    io.run();
    ASSERT_FALSE(answer.err) << answer.err.Text();
    // Compared as a floating-point number, although the reply writes it as 1.
    EXPECT_EQ(answer.value["user_type"], 1.0);

    auto r = app.Requests().at(0);
    // The slash in the name arrives escaped, while those of the path stay as they were.
    EXPECT_EQ(r.target, "/cgi-bin/vode.cgi?cmd=svwrlogindetail&tok%2Fen=1");
    EXPECT_EQ(r.Header("Cookie"), "qzvSid=s%2B1");
    // NewGetRequest sets no such header: it is added on the sending side, after the request was
    // built.
    EXPECT_EQ(r.Header("Authorization"), "Basic c3VpdGU6cHc=");
}

}  // namespace
}  // namespace brindle::httpClient
