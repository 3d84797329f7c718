/*
 * Checks how requests are built, how answers are judged and what the logs may show. The request
 * tests run on the module's fixture, where a scripted reply per command stands in for the web
 * application.
 */
#include <gmock/gmock.h>

#include "brindle/internal/smartviewer/http.hpp"
#include "brindle/internal/smartviewer/testing/fixture.hpp"

namespace brindle::smartviewer::testing {
namespace {

TEST(FormatParams, MasksTheTokenNameAndTheCredentials) {
    // The token appears as a name and the session ID as a value, to cover both kinds of masking.
    // "***" comes first in the result because the sorting uses the printed names and "*" precedes
    // letters.
    Params p = {{"cmd", {"svwrmeetingdetail"}}, {"tok", {"1"}}, {"module", {"vw"}}, {"id", {"sid", "M1"}}};
    EXPECT_EQ(FormatParams(p, "sid", "tok"), "map[***:[1] cmd:[svwrmeetingdetail] id:[*** M1] module:[vw]]");
}

using RequestTest = ModuleTest;

TEST_F(RequestTest, CreateRequestBuildsTheSortedQueryAndCookie) {
    // Characters that need escaping: the space becomes "+", the "&" becomes "%26", and in the
    // cookie ";" and "=" become "%3B" and "%3D". "Z" sorts before the lower-case names.
    Params p = {{"module", {"a b"}}, {"data_id", {"D&1"}}};
    auto [req, err] = createRequest("GET", "svwrmeetingparticipantslist", "s;id=1", "Z", p);
    ASSERT_FALSE(err);
    EXPECT_EQ(req.url, "http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi?Z=1&cmd=svwrmeetingparticipantslist&data_id=D%261&module=a+b");
    EXPECT_THAT(req.headers, ::testing::ElementsAre(std::pair<std::string, std::string>{"Cookie", "qzvSid=s%3Bid%3D1"}));
    EXPECT_EQ(req.body, "");

    // An empty setting has no scheme, so building the request fails before anything is sent.
    config::Set("vodeCGIURL", "");
    Params none;
    EXPECT_TRUE(createRequest("GET", "svwrlogindetail", "s", "t", none).err);
}

TEST_F(RequestTest, AnswersOtherThanOkAreErrorsWithTheAnswerKept) {
    script["svwrlogindetail"] = [](const Request&) { return Response{200, {}, R"({"status":"ng","why":"x"})"}; };
    auto r = run(GetFromCGI("svwrlogindetail", "s", "t"));
    EXPECT_EQ(r.err.Text(), R"({"status":"ng","why":"x"})");
    EXPECT_EQ(mapper::Marshal(r.value), R"({"status":"ng","why":"x"})");
    // Valid JSON that is not an object must fail as well.
    script["svwrlogindetail"] = [](const Request&) { return Response{200, {}, R"([1])"}; };
    EXPECT_TRUE(run(GetFromCGI("svwrlogindetail", "s", "t")).err);
    script["svwrlogindetail"] = [](const Request&) { return Response{200, {}, R"({"status":"ok","id":"u"})"}; };
    r = run(GetFromCGI("svwrlogindetail", "s", "t"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(mapper::GetStringFromMap("id", r.value).value, "u");
}

}  // namespace
}  // namespace brindle::smartviewer::testing
