/*
 * Drives the module's entry points with fake pages and a scripted suite, and checks the four
 * things a message can change: the replies on the page, the identification timer, the lists in
 * Dataset::Connections and the log lines. A connect message goes through OnMessage to the suite's
 * session check; only a confirmed one puts the page in its user's list, where notices later find
 * it. Take empties a page's sent messages, so each check sees just what came since the last one.
 * FireTimers returns how many waits were still pending, so 0 means the timer had been stopped.
 */
#include "brindle/internal/gptcollaboration/websocketAPI.hpp"

#include <gmock/gmock.h>

#include "brindle/internal/gptcollaboration/moduleFixture_test.hpp"
#include "brindle/internal/gptcollaboration/notice.hpp"

namespace brindle::gptcollaboration::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Channel = ModuleTest;

// Lists the map's keys without looking at the lists, so a user whose last page left but whose
// entry stayed would still show up. Reading through Connections["u1"] instead would itself create
// the entry.
std::vector<std::string> usersOf(const Dataset& d) {
    std::vector<std::string> out;
    for (const auto& [user, list] : d.Connections) out.push_back(user);
    return out;
}

TEST_F(Channel, SilentPageGetsAuthTimeoutAndIsClosed) {
    auto page = newPage(50001);
    EXPECT_EQ(page->FireTimers(), 1);
    EXPECT_THAT(page->Take(), ElementsAre("AUTH_TIMEOUT"));
    EXPECT_TRUE(page->Closed());
    EXPECT_THAT(lines("ws"), ElementsAre("Start connection closing. reason: [not auth] RemoteAddr: [127.0.0.1:50001]"));
}

TEST_F(Channel, ConfirmedConnectRegistersThePageAndStopsTheTimer) {
    auto page = newPage();
    send(page, connectMessage("u1", kSession));
    EXPECT_THAT(page->Take(), ElementsAre(R"({"status":"ok"})"));
    EXPECT_EQ(page->FireTimers(), 0);
    EXPECT_FALSE(page->Closed());
    // ASSERT rather than EXPECT, since the next line indexes the list.
    ASSERT_EQ(dataset.Connections["u1"].size(), 1u);
    EXPECT_EQ(dataset.Connections["u1"][0], page);

    // The session check: GET beside the webhook, the session in the cookie, query-encoded.
    ASSERT_EQ(suite.requests.size(), 1u);
    EXPECT_EQ(suite.requests[0].method, "GET");
    EXPECT_EQ(suite.requests[0].url, "http://127.0.0.1:8080/cgi-bin/tvxa/tvxargpt.cgi?cmd=gptsessioncheck");
    // The "/" and "+" of the session id arrive as %2F and %2B.
    EXPECT_EQ(suite.requests[0].headers, (helper::Headers{{"Cookie", "qzvSid=SID-secret%2F4f2a%2Bx"}}));
    EXPECT_EQ(suite.requests[0].body, "");

    // A repeated connect leaves the list as it is.
    send(page, connectMessage("u1", kSession));
    // A repeat still answers "ok". The JSON object keeps its keys sorted, which is why "message"
    // precedes "status" in the text compared.
    EXPECT_THAT(page->Take(), ElementsAre(R"({"message":"session already connected","status":"ok"})"));
    EXPECT_EQ(dataset.Connections["u1"].size(), 1u);
    EXPECT_THAT(lines("error"), IsEmpty());
}

TEST_F(Channel, UnconfirmedConnectIsRefusedAndRegistersNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Each row breaks one condition only. The 500 answer carries a body that would confirm u1, so
    // the status alone must refuse it; the numeric id comes with status "ok", so the type alone
    // must.
    std::vector<Case> cases = {
        {"suite says ng", [this] { sessions.clear(); }},
        {"session of another user", [this] { sessions = {{"u2", kSession}}; }},
        {"not 200", [this] { suite.script = [](const Request&) { return answer(500, R"({"id":"u1","status":"ok"})"); }; }},
        {"not JSON", [this] { suite.script = [](const Request&) { return answer(200, "<html>"); }; }},
        {"id not text", [this] { suite.script = [](const Request&) { return answer(200, R"({"id":1,"status":"ok"})"); }; }},
        {"transport failure",
         [this] { suite.script = [](const Request&) { return Result<Response>{{}, Error("connection refused")}; }; }},
        {"no webhook configured", [] { config::Set("nodeWebhookURL", ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A dataset for each case keeps a wrong registration in one from showing in the next;
        // OnMessage is called directly to pass it in.
        Dataset fresh;
        c.arrange();
        auto page = newPage();
        run(OnMessage(fresh, page, connectMessage("u1", kSession)));
        EXPECT_THAT(page->Take(), ElementsAre(R"({"status":"ng"})"));
        // Stronger than an empty list for u1: not even the user's key may be left behind.
        EXPECT_TRUE(fresh.Connections.empty());
        EXPECT_EQ(page->FireTimers(), 0) << "the refused connect still stops the timer";
        EXPECT_TRUE(page->Closed()) << "a refused page is closed after the reply";
        resetPeers();
    }
}

// A connect with a missing field, or an unknown action, gets "ng" but leaves the page open to try
// again, unlike a connect that the suite refuses. Action names are case-sensitive: "Connect" is
// unknown.
TEST_F(Channel, MalformedConnectsAreAnsweredAndLoggedMasked) {
    auto page = newPage();
    send(page, R"({"action":"connect","session_id":")" + kSession + R"(","n":1.5})");
    send(page, R"({"action":"connect","user_id":"u1","token":")" + kToken + R"("})");
    send(page, R"({"action":"Connect","user_id":"u1"})");
    EXPECT_THAT(page->Take(), ElementsAre(R"({"message":"user_id not found in sent data.","status":"ng"})",
                                          R"({"message":"session_id not found in sent data.","status":"ng"})",
                                          R"({"message":"unknown action","status":"ng"})"));
    EXPECT_THAT(lines("error"),
                ElementsAre("user_id not found in payload. payload: [map[action:connect n:1.5 session_id:***]]",
                            "session_id not found in payload. payload: [map[action:connect token:*** user_id:u1]]",
                            "unknown action: [Connect]"));
    // The fields are checked before the suite is asked, so none of these messages costs a request.
    EXPECT_TRUE(suite.requests.empty());
    EXPECT_FALSE(page->Closed());
    // None of them identified the page: its wait still ends it.
    EXPECT_EQ(page->FireTimers(), 1);
    EXPECT_TRUE(page->Closed());
}

// A connect whose user id is a list nested 12,000 deep is dropped and logged,
// cut and masked, without the stack running out.
TEST_F(Channel, DeeplyNestedConnectIsDroppedWithoutCrashing) {
    auto page = newPage();
    const size_t depth = 12000;
    // The text is well-formed JSON, an object wrapped in 12,000 lists, so only its depth can make
    // it count as a parse error.
    send(page, R"({"action":"connect","session_id":")" + kSession + R"(","user_id":)" + std::string(depth, '[') +
                   R"({"token":")" + kToken + R"("})" + std::string(depth, ']') + "}");
    EXPECT_THAT(page->Take(), IsEmpty());
    auto logged = lines("error");
    ASSERT_EQ(logged.size(), 1u);
    // rfind with position 0 tests for a prefix: it returns 0 only when the line starts with this
    // text.
    EXPECT_EQ(logged[0].rfind(R"(json parse error: {"action":"connect","session_id":"***","user_id":[[[)", 0), 0u)
        << logged[0].substr(0, 200);
    EXPECT_NE(logged[0].find("…(cut, "), std::string::npos);
}

// A top-level list is logged as a parse error although it is valid JSON, while null is treated
// like an object without an action. The cut-off session id has no closing quote and must still be
// masked.
TEST_F(Channel, MessagesWithoutAnActionGetNoReply) {
    auto page = newPage(50002);
    send(page, R"({"action":"connect","user_id":"u1","session_id":")" + kSession);  // cut off
    send(page, R"([1,2])");
    send(page, R"({"action":5,"session_id":")" + kSession + R"("})");
    send(page, "null");
    EXPECT_THAT(page->Take(), IsEmpty());
    EXPECT_THAT(lines("error"),
                ElementsAre(R"(json parse error: {"action":"connect","user_id":"u1","session_id":"***" remoteAddr: 127.0.0.1:50002)",
                            "json parse error: [1,2] remoteAddr: 127.0.0.1:50002",
                            R"(no action parameters in the message: {"action":5,"session_id":"***"} remoteAddr: 127.0.0.1:50002)",
                            "no action parameters in the message: null remoteAddr: 127.0.0.1:50002"));
}

TEST_F(Channel, TwoPagesOfOneUserBothReceiveNoticesInConnectOrder) {
    auto first = newPage(50001);
    auto second = newPage(50002);
    auto other = newPage(50003);
    sessions["u2"] = "other-session";
    send(first, connectMessage("u1", kSession));
    send(second, connectMessage("u1", kSession));
    send(other, connectMessage("u2", "other-session"));
    // Drops the connect replies so that the checks below see notices only.
    first->Take(), second->Take(), other->Take();
    EXPECT_THAT(dataset.Connections["u1"], ElementsAre(first, second));

    nlohmann::json message = {{"action", "completed_answer_from_gpt"}, {"status", "ok"}, {"id", "a1"}};
    // The notice is addressed by session id, not user id: kSession leads to u1 and from there to
    // both of its pages, including the one that connected second.
    EXPECT_FALSE(notice::ToUser(dataset, kSession, message));
    const char* wire = R"({"action":"completed_answer_from_gpt","id":"a1","status":"ok"})";
    EXPECT_THAT(first->Take(), ElementsAre(wire));
    EXPECT_THAT(second->Take(), ElementsAre(wire));
    EXPECT_THAT(other->Take(), IsEmpty());

    auto err = notice::ToUser(dataset, "nobody's session", message);
    EXPECT_EQ(err.Text(),
              "no target user for notification error:[could not find the target user ID from session ID] session:[***]");
    EXPECT_THAT(first->Take(), IsEmpty());
    EXPECT_THAT(other->Take(), IsEmpty());
}

TEST_F(Channel, DisconnectUnregistersAndLogsWhoRemains) {
    auto first = newPage(50001);
    auto second = newPage(50002);
    auto stranger = newPage(50003);
    sessions["u2"] = "other-session";
    send(first, connectMessage("u1", kSession));
    send(second, connectMessage("u2", "other-session"));

    // This page never identified itself, so its disconnect logs an error and adds no "ws" line;
    // the two lines expected below come from the other two disconnects.
    run(OnDisconnect(dataset, stranger));
    EXPECT_EQ(stranger->FireTimers(), 0) << "disconnect stops the timer";
    run(OnDisconnect(dataset, first));
    EXPECT_THAT(usersOf(dataset), ElementsAre("u2"));
    run(OnDisconnect(dataset, second));
    EXPECT_TRUE(dataset.Connections.empty());
    EXPECT_THAT(lines("error"), ElementsAre("DisconnectError: 'user_id' not found in session data"));
    EXPECT_THAT(lines("ws"), ElementsAre("user: [u2]", "[Nobody is connecting.]"));
}

TEST_F(Channel, PageThatReconnectsAsAnotherUserLeavesTheFirstUsersList) {
    auto page = newPage();
    // Stays under u1 throughout, so the test can tell removing one page from dropping the user's
    // whole list.
    auto keeper = newPage();
    sessions["u2"] = "other-session";
    send(page, connectMessage("u1", kSession));
    send(keeper, connectMessage("u1", kSession));
    send(page, connectMessage("u2", "other-session"));
    EXPECT_THAT(dataset.Connections["u1"], ElementsAre(keeper));
    EXPECT_THAT(dataset.Connections["u2"], ElementsAre(page));

    page->Take();
    EXPECT_FALSE(notice::ToUser(dataset, kSession, {{"action", "x"}}));
    EXPECT_THAT(page->Take(), IsEmpty()) << "the page no longer hears the first user's notices";
    // The disconnect must go by the page's latest user: u2 loses its only page and its key, while
    // u1 keeps its entry through keeper.
    run(OnDisconnect(dataset, page));
    EXPECT_THAT(usersOf(dataset), ElementsAre("u1"));
}

}  // namespace
}  // namespace brindle::gptcollaboration::testing
