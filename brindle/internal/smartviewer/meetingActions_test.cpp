/*
 * Sends the meeting messages through a shared fixture and checks what each session receives, what
 * the dataset holds afterwards and which log lines appear. A typical test logs sessions in, joins
 * them to a meeting, sends one JSON message and compares what Take() returns. Take() also empties
 * a session's queue, so the order of sends and Takes matters: a forgotten Take leaks an earlier
 * notice into the next check. script replaces the suite's HTTP answer to one cgi command, and
 * requests records what was asked. Two tests use no fixture and only check the conversion between
 * names and enum values.
 */
#include <gmock/gmock.h>

#include <algorithm>

#include "brindle/internal/smartviewer/connection.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/testing/fixture.hpp"

namespace brindle::smartviewer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using MeetingTest = ModuleTest;

const std::string kJoin = "DocumentViewer/Meeting/SEND_MEETING_INFO";
// The join answer when the meeting has no sync state to show: it has no payload key at all, not an
// empty payload.
const std::string kEmptyInfo = R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})";
const MeetingKey kM1{"vw", "M1"};

// The notice expected when an attendee comes ("enter") or goes ("leave"). Both arguments are
// pasted in unescaped, so they must not contain quotes or backslashes.
std::string connected(const std::string& user, const std::string& state) {
    return R"({"type":"DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER","payload":{"id":")" + user +
           R"(","state":")" + state + R"("}})";
}

// The join is followed from the request it causes to the stored meeting, with one session in each
// role. A second join by a session already in a meeting is then refused.
TEST_F(MeetingTest, JoinRegistersPresenterAndAttendeeAndAnnouncesTheAttendee) {
    auto alice = login("alice", 1);
    send(alice, kJoin, R"({"module":"vw","id":"M1","x":1})");
    EXPECT_THAT(alice->Take(), ElementsAre(kEmptyInfo));
    // A login and a join account for two requests; index 1 is the join's request for the meeting
    // detail. ASSERT stops the test here, since the next lines index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].url, "http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi?cmd=svwrmeetingdetail&id=M1&module=vw&tok=1");
    EXPECT_EQ(helper::HeaderValue(requests[1].headers, "Cookie"), "qzvSid=sid-alice");

    auto bob = login("bob", 2);
    send(bob, kJoin, R"({"module":"vw","id":"M1"})");
    EXPECT_THAT(bob->Take(), ElementsAre(kEmptyInfo));
    // Only the other side hears of the join: bob's own queue held just his join answer.
    EXPECT_THAT(alice->Take(), ElementsAre(connected("bob", "enter")));

    const Meeting& m = dataset.Meetings.at(kM1);
    EXPECT_EQ(m.Id, "M1");
    EXPECT_EQ(m.Module, "vw");
    EXPECT_EQ(m.DataId, "D1");
    EXPECT_TRUE(m.InSession);
    EXPECT_EQ(m.Presenters.at("alice"), alice);
    EXPECT_EQ(m.Attendees.at("bob"), bob);
    EXPECT_EQ(sessionInformation::Of(*bob).Position, MeetingPosition::Attendee);
    // The detail's data_id is kept twice, in the meeting and in each member's session.
    EXPECT_EQ(sessionInformation::Of(*bob).DataId, "D1");
    EXPECT_NE(allText("websocket.log")
                  .find("\n\t  Save Meeting:\n\t\t\tmeetingID: [M1]\n\t\t\tmodule: [vw]\n\t\t\tdataID: [D1]"
                        "\n\t\t\tPresenters:[map[alice:{RemoteAddr:127.0.0.1:1}]]"
                        "\n\t\t\tAttendees: [map[bob:{RemoteAddr:127.0.0.1:2}]]"
                        "\n\t\t\tSyncInformation: [map[]]\n\t\t\tInSession: [true]\n"),
              std::string::npos);

    // The refusal comes before any request is made: the count below stays at 4, two for alice and
    // two for bob. The connection stays open and bob stays in M1.
    send(bob, kJoin, R"({"module":"vw","id":"M2"})");
    EXPECT_THAT(bob->Take(), ElementsAre(R"({"type":"RECEIVE_ERROR","payload":{"code":"ALREADY_MEETING_AUTHED"}})"));
    EXPECT_EQ(lastLine("redudev.log"), "Already entered the meeting. : userId: [bob] meeting [M1]");
    EXPECT_FALSE(bob->Closed());
    EXPECT_EQ(requests.size(), 4u);
}

// Each module numbers its meetings on its own: "cabinet" 7 (alice presents, bob
// attends) and "workflow" 7 (walt presents, erin attends) are two meetings.
// Nothing sent in one reaches the other's members, and each late joiner gets
// its own meeting's view.
TEST_F(MeetingTest, MeetingsOfTwoModulesWithTheSameIdStayApart) {
    // Both modules get the same data_id, so a lookup that ignored the module would not be caught
    // by differing data. Only the presenter depends on the module in the URL.
    script["svwrmeetingdetail"] = [](const Request& r) -> Response {
        const std::string presenter = queryParam(r.url, "module") == "cabinet" ? "alice" : "walt";
        return {200, {}, R"({"status":"ok","data_id":"D1","presenter_id":")" + presenter + R"(","current_status":"begin"})"};
    };
    // Logs a user in and joins meeting "7" of the given module. The port ends up in the remote
    // address, which names the session when a check in play fails.
    auto enter = [&](const std::string& user, const std::string& module, int port) {
        auto s = login(user, port);
        send(s, kJoin, R"({"module":")" + module + R"(","id":"7"})");
        return s;
    };
    // Each presenter joins before the attendee, so that he is there to receive the "enter" notice
    // checked below.
    auto alice = enter("alice", "cabinet", 1);
    auto walt = enter("walt", "workflow", 2);
    auto bob = enter("bob", "cabinet", 3);
    auto erin = enter("erin", "workflow", 4);
    // Besides checking the joins, these four Takes empty the queues. play counts messages, so
    // anything left over would fail its first step.
    EXPECT_THAT(alice->Take(), ElementsAre(kEmptyInfo, connected("bob", "enter")));
    EXPECT_THAT(walt->Take(), ElementsAre(kEmptyInfo, connected("erin", "enter")));
    EXPECT_THAT(bob->Take(), ElementsAre(kEmptyInfo));
    EXPECT_THAT(erin->Take(), ElementsAre(kEmptyInfo));

    using Member = std::shared_ptr<types::MemorySession>;
    // One message to send and the exact sessions it must reach; the type also labels a failure.
    struct Step {
        Member sender;
        std::string type;
        std::string payload;
        std::vector<Member> reached;  // one message each; every other member none
    };
    std::vector<Member> everybody{alice, walt, bob, erin};
    // Runs the steps in order and empties every member's queue after each one, so a stray notice
    // fails in the step that caused it. Only the number of messages is compared, not their text.
    auto play = [&](const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.type);
            send(step.sender, step.type, step.payload);
            for (const Member& m : everybody) {
                const bool reached = std::find(step.reached.begin(), step.reached.end(), m) != step.reached.end();
                EXPECT_EQ(m->Take().size(), reached ? 1u : 0u) << m->RemoteAddr();
            }
        }
    };
    // Messages from a presenter reach that meeting's attendee, and bob's memo reaches his
    // presenter. The steps also leave different sync state in each meeting, which the late joiners
    // below must see.
    play({
        {alice, "PresenterPointer/SEND_CHANGE_POINTER_POSITION", R"({"position":{"x":1,"y":2}})", {bob}},
        {walt, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
         R"({"scale":1,"fitMode":"width","position":{"x":3,"y":4},"fileNumber":1,"pageNumber":2,)"
         R"("sharedResolution":{"width":8,"height":6}})",
         {erin}},
        {walt, "FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", R"({"visibility":true})", {erin}},
        {bob, "FreehandMemo/SEND_ADD_FREEHAND_MEMO",
         R"({"owner":{"id":"bob","name":"B"},"module":"cabinet","dataId":"D1","id":"m1","fabricData":"{}"})", {alice}},
        {walt, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"pause"})", {erin}},
    });

    // carol sees alice's pointer only. bob's added memo is not part of the view, and neither is
    // anything walt sent in the other meeting.
    auto carol = enter("carol", "cabinet", 5);
    EXPECT_THAT(carol->Take(), ElementsAre(R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":)"
                                           R"({"pointer":{"position":{"x":1,"y":2}}}})"));
    // dave's view holds the pane and the memo visibility, but not the fileNumber and pageNumber
    // that walt sent with the pane. Keys come out in alphabetical order, whatever order they were
    // sent in.
    auto dave = enter("dave", "workflow", 6);
    EXPECT_THAT(dave->Take(), ElementsAre(R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":)"
                                          R"({"freehandMemo":{"visibility":true},"pane":{"fitMode":"width",)"
                                          R"("position":{"x":3,"y":4},"scale":1,"sharedResolution":{"height":6,"width":8}}}})"));
    // Empties the presenters' queues again before the second play, and shows that each late joiner
    // was announced in one meeting only.
    EXPECT_THAT(alice->Take(), ElementsAre(connected("carol", "enter")));
    EXPECT_THAT(walt->Take(), ElementsAre(connected("dave", "enter")));
    everybody.insert(everybody.end(), {carol, dave});
    // The hand-over notice goes to the whole meeting, its sender included. bob's exit reaches
    // alice but not the attendee carol. When bob then joins the other "7", he gets his join answer
    // and erin, presenter since the first step, gets the "enter" notice.
    play({
        {erin, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}", {walt, erin, dave}},
        {bob, "DocumentViewer/Meeting/SEND_EXIT", "{}", {alice}},
        {bob, "DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"workflow","id":"7"})", {bob, erin}},
    });
    // The hand-over in "workflow" took the role from walt alone; alice keeps hers although her
    // meeting has the same ID.
    EXPECT_TRUE(isPresenter(*alice));
    EXPECT_FALSE(isPresenter(*walt));
    ASSERT_EQ(dataset.Meetings.size(), 2u);
    EXPECT_THAT(dataset.Meetings.at({"cabinet", "7"}).Attendees, ::testing::SizeIs(1));  // carol
    EXPECT_THAT(dataset.Meetings.at({"workflow", "7"}).Attendees, ::testing::SizeIs(3));  // walt, dave, bob
}

// Meeting details that arrive with HTTP status 200 but cannot be used for a join. Each must give
// the same error to the client, with the reason only in the log.
TEST_F(MeetingTest, JoinRefusalsReplyAuthMeetingError) {
    struct Row {
        std::string body;
        std::string infoLine;
    };
    // A status other than "ok" logs the whole body, while a missing or mistyped key is named. The
    // last row has every key, but current_status is a number.
    const std::vector<Row> rows = {
        {R"({"status":"ng"})", R"({"status":"ng"})"},
        {R"({"status":"ok","presenter_id":"alice","current_status":"begin"})", "key [data_id] is not present."},
        {R"({"status":"ok","data_id":"D9","current_status":"begin"})", "key [presenter_id] is not present."},
        {R"({"status":"ok","data_id":"D9","presenter_id":"alice","current_status":1})",
         "key [current_status] is not string."},
    };
    // One session serves all rows: a refused join leaves it logged in and in no meeting, so it can
    // try again.
    auto s = login("bob");
    for (const auto& row : rows) {
        script["svwrmeetingdetail"] = [&](const Request&) { return Response{200, {}, row.body}; };
        send(s, kJoin, R"({"module":"vw","id":"M1"})");
        EXPECT_THAT(s->Take(), ElementsAre(R"({"type":"RECEIVE_ERROR","payload":{"code":"AUTH_MEETING_ERROR"}})"));
        EXPECT_EQ(lastLine("redudev.log"), row.infoLine);
        EXPECT_FALSE(s->Closed());
        EXPECT_TRUE(dataset.Meetings.empty());
        // The value stays unset here, unlike after an exit, which leaves an empty string.
        EXPECT_FALSE(sessionInformation::Of(*s).MeetingId.has_value());
    }
}

// Follows a meeting from a first exit to its removal. Attendees are announced when they go,
// presenters are not, and the last departure removes the meeting with its sync state.
TEST_F(MeetingTest, LeavingAndClosingAnnounceAttendeesOnlyAndDropTheEmptyMeeting) {
    auto alice = joined("alice", "M1", 1);
    auto bob = joined("bob", "M1", 2);
    // Discards the join answer and bob's "enter" notice, so that the next Take holds the exit
    // alone.
    alice->Take();

    send(bob, "DocumentViewer/Meeting/SEND_EXIT", "{}");
    EXPECT_THAT(alice->Take(), ElementsAre(connected("bob", "leave")));
    // An exit empties MeetingId and resets the position, but the module stays. Code that asks
    // whether a session is in a meeting must therefore treat "" like an unset value.
    EXPECT_EQ(sessionInformation::Of(*bob).MeetingId, "");
    EXPECT_EQ(sessionInformation::Of(*bob).Position, MeetingPosition::None);
    EXPECT_EQ(sessionInformation::Of(*bob).Module, "vw");
    EXPECT_THAT(lines("websocket.log"), ::testing::Contains("Exit meeting. RemoteAddr: [127.0.0.1:2]"));
    EXPECT_EQ(lastLine("websocket.log"), "meeting: [M1] Presenters:[1] Attendees: [0] SyncInformation: [map[]]");

    send(bob, "DocumentViewer/Meeting/SEND_GET_SYNC_DATA", "{}");
    EXPECT_EQ(lastLine("error.log"), "getsync: no meeting");
    send(bob, "DocumentViewer/Meeting/SEND_EXIT", "{}");  // in no meeting: success, nothing sent
    // The last line is still the one from the sync request above, which shows that the second exit
    // logged nothing here.
    EXPECT_EQ(lastLine("redudev.log"), "getsync: no meeting");

    // The sync state dies with the meeting.
    send(alice, "PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":true})");
    send(bob, kJoin, R"({"module":"vw","id":"M1"})");
    // bob can join again after his exit, and the pointer status alice set in the meantime is in
    // his view.
    EXPECT_THAT(bob->Take(), ElementsAre(R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":{"pointer":{"isActive":true}}})"));
    disconnect(alice);
    EXPECT_THAT(bob->Take(), IsEmpty()) << "a presenter's departure is announced to nobody";
    // With alice gone, bob is the last member, so his disconnect removes the meeting as well as
    // his connection.
    disconnect(bob);
    EXPECT_TRUE(dataset.Meetings.empty());
    EXPECT_TRUE(dataset.Connections.empty());
    EXPECT_THAT(lines("websocket.log"), ::testing::Contains("[Nobody is connecting to meeting.]"));

    auto carol = login("carol", 3);
    send(carol, kJoin, R"({"module":"vw","id":"M1"})");
    // The meeting key is the same as before, yet no pointer comes back: carol's join created a
    // fresh meeting.
    EXPECT_THAT(carol->Take(), ElementsAre(kEmptyInfo));
    send(carol, "DocumentViewer/Meeting/SEND_GET_SYNC_DATA", "{}");
    // With no sync state this answer still carries an empty payload object, where the join answer
    // leaves the key out.
    EXPECT_THAT(carol->Take(), ElementsAre(R"({"type":"DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA","payload":{}})"));
}

// Members are stored by user ID, so a user has one entry per role in a meeting and the newer
// connection takes it over.
TEST_F(MeetingTest, SecondConnectionOfAUserReplacesTheFirstInTheMeeting) {
    auto alice = joined("alice", "M1", 1);
    auto bob1 = joined("bob", "M1", 2);
    auto bob2 = joined("bob", "M1", 3);
    EXPECT_EQ(dataset.Meetings.at(kM1).Attendees.at("bob"), bob2);
    alice->Take();
    // Closing the replaced connection must not remove the entry, because it now belongs to bob2.
    // Removal has to compare the session, not just the user ID.
    disconnect(bob1);
    EXPECT_EQ(dataset.Meetings.at(kM1).Attendees.at("bob"), bob2);
    EXPECT_THAT(alice->Take(), ElementsAre(connected("bob", "leave")));
}

// Calls Delete directly with a session that claims alice's place in M1 but is not the one stored
// there. The result describes that session's own state, while the entry of the real connection
// stays.
TEST_F(MeetingTest, DeleteReportsWhatItFoundAndKeepsOtherConnectionsEntries) {
    auto alice = joined("alice", "M1", 1);
    auto other = std::make_shared<types::MemorySession>();  // alice's state, not her registered connection
    SessionInformation& info = sessionInformation::Of(*other);
    info.User = SessionInformation::Login{"sid-alice", "tok", "alice"};
    info.Module = "vw";
    info.MeetingId = "M1";
    info.Position = MeetingPosition::Presenter;
    DeleteResult r = Delete(dataset, other, true);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.meeting, kM1);
    EXPECT_EQ(r.userId, "alice");
    EXPECT_EQ(r.position, MeetingPosition::Presenter);
    EXPECT_EQ(dataset.Meetings.at(kM1).Presenters.at("alice"), alice);

    // Without a meeting nothing is found, but the user ID is still reported, since it comes from
    // the login. A session that never logged in yields an empty ID.
    info.MeetingId = "";
    r = Delete(dataset, other, true);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.userId, "alice");
    EXPECT_EQ(Delete(dataset, std::make_shared<types::MemorySession>(), true).userId, "");
}

// Contrasts "pause", which goes to the attendees, with "start", which also reaches listed users
// who are only logged in. Bad input and failed list requests follow.
TEST_F(MeetingTest, OperationsReachAttendeesAndStartReachesEveryListedParticipant) {
    auto alice = joined("alice", "M1", 1);
    auto bob = joined("bob", "M1", 2);
    auto carolA = login("carol", 3);  // listed, not in the meeting, two connections
    auto carolB = login("carol", 4);
    alice->Take();
    script["svwrmeetingparticipantslist"] = [](const Request&) {
        // The list mixes good and bad entries: 5 is no object, the second id is a number, "nobody"
        // has no connection, and bob is listed although he already attends.
        return Response{200, {}, R"({"status":"ok","list":{"item":[{"id":"carol"},5,{"id":2},{"id":"nobody"},{"id":"bob"}]}})"};
    };

    send(alice, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"pause","subject":"S"})");
    EXPECT_THAT(bob->Take(), ElementsAre(R"({"type":"DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING","payload":{"operation":"pause","subject":"S"}})"));
    EXPECT_THAT(alice->Take(), IsEmpty());
    EXPECT_FALSE(dataset.Meetings.at(kM1).InSession);

    // A subject that is not a string is sent on as an empty one; it does not stop the operation.
    send(alice, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"start","subject":3})");
    const std::string start = R"({"type":"DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING","payload":{"operation":"start","subject":""}})";
    EXPECT_THAT(carolA->Take(), ElementsAre(start));
    EXPECT_THAT(carolB->Take(), ElementsAre(start));
    // bob qualifies twice, as attendee and as listed participant, but must get a single notice.
    EXPECT_THAT(bob->Take(), ElementsAre(start));
    EXPECT_THAT(alice->Take(), IsEmpty());
    EXPECT_TRUE(dataset.Meetings.at(kM1).InSession);
    EXPECT_EQ(requests.back().url,
              "http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi?cmd=svwrmeetingparticipantslist&data_id=D1&module=vw&tok=1");
    // Bad entries are logged and skipped. carol and bob, who stand before and after them, were
    // both served.
    EXPECT_EQ(lastLine("error.log"), "key [id] is not string.");

    struct Row {
        std::string payload;
        std::string infoLine;
    };
    // The first row shows that letter case counts: "Start" is an unknown operation.
    for (const Row& row : std::vector<Row>{{R"({"operation":"Start"})", "invalid state: [Start]"},
                                           {R"({"subject":"x"})", "key [operation] is not present."},
                                           {R"({"operation":1})", "key [operation] is not string."}}) {
        // The checks below look at whole log files, so each row has to start with empty ones.
        clearLogs();
        send(alice, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", row.payload);
        EXPECT_THAT(lines("redudev.log"), ElementsAre(row.infoLine));
        // rfind with position 0 tests for a prefix. A key problem leaves error.log empty, while
        // the unknown operation adds one line there.
        EXPECT_EQ(lines("error.log").size(), row.infoLine.rfind("key", 0) == 0 ? 0u : 1u) << row.payload;
    }
    // An attendee may not operate the meeting: the attempt is logged, and neither side receives
    // anything.
    send(bob, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"finish"})");
    EXPECT_EQ(lastLine("error.log"), "bob is not presenter.");
    EXPECT_THAT(bob->Take(), IsEmpty());
    EXPECT_THAT(alice->Take(), IsEmpty());

    // When the participant list is refused with 403, the presenter gets an error reply and stays
    // connected.
    script["svwrmeetingparticipantslist"] = [](const Request&) { return Response{403, {}, ""}; };
    clearLogs();
    send(alice, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"start"})");
    EXPECT_THAT(alice->Take(), ElementsAre(R"({"type":"RECEIVE_ERROR","payload":{"code":"DENY_ACCESS_TO_MEETING"}})"));
    EXPECT_FALSE(alice->Closed());
    EXPECT_EQ(lastLine("error.log"), "status code: 403");
    EXPECT_THAT(lines("redudev.log"), IsEmpty()) << "startMeeting's failure is not passed on";

    // Here the request succeeds, but "list" holds text where an object is expected.
    script["svwrmeetingparticipantslist"] = [](const Request&) {
        return Response{200, {}, R"({"status":"ok","list":"none"})"};
    };
    send(alice, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"start"})");
    EXPECT_EQ(lastLine("error.log"), "key [list] is not map. text");
}

// Matching is exact: no trimming, no case folding, and no stopping at a NUL byte.
TEST(ParseOperation, AcceptsExactlyTheFourNamesAsWritten) {
    struct Row {
        std::string text;
        std::optional<Operation> want;
    };
    // The explicit length of 6 keeps the trailing NUL in the string. Built from a plain literal it
    // would end at the NUL and equal the accepted "start".
    const std::vector<Row> rows = {
        {"start", Operation::Start}, {"pause", Operation::Pause}, {"resume", Operation::Resume},
        {"finish", Operation::Finish}, {"Start", std::nullopt}, {"FINISH", std::nullopt},
        {" start", std::nullopt},     {"start ", std::nullopt},   {"", std::nullopt},
        {"stop", std::nullopt},       {std::string("start\0", 6), std::nullopt},
    };
    for (const Row& row : rows) {
        auto got = ParseOperation(row.text);
        EXPECT_EQ(got, row.want) << row.text;
        // The notice repeats the operation as received.
        if (got) {
            EXPECT_EQ(OperationName(*got), row.text);
        }
    }
}

// The names are what cluster mode stores in and publishes through Redis, and
// reads back from there: exact, letter case included.
TEST(WireNames, TargetsAndPositionsReadBackExactlyAsWritten) {
    // Going through both functions checks that they agree; the literals below then pin the text
    // itself, which a round trip alone would not notice changing.
    for (Target t : {Target::All, Target::Presenter, Target::Attendee}) {
        EXPECT_EQ(ParseTarget(TargetName(t)), t);
    }
    EXPECT_EQ(TargetName(Target::All), "all");
    EXPECT_EQ(TargetName(Target::Presenter), "presenter");
    EXPECT_EQ(TargetName(Target::Attendee), "attendee");
    // MeetingPosition::None is left out on purpose: its name is not accepted back, as the "none"
    // entry below shows.
    for (MeetingPosition p : {MeetingPosition::Presenter, MeetingPosition::Attendee}) {
        EXPECT_EQ(ParsePosition(PositionName(p)), p);
    }
    EXPECT_EQ(PositionName(MeetingPosition::Presenter), "presenter");
    EXPECT_EQ(PositionName(MeetingPosition::Attendee), "attendee");
    for (std::string_view bad : {"", "All", "ATTENDEE", " all", "presenter ", "none", "attendees"}) {
        EXPECT_EQ(ParseTarget(bad), std::nullopt) << bad;
        EXPECT_EQ(ParsePosition(bad), std::nullopt) << bad;
    }
}

// After a hand-over the sender is the only presenter and the former one an attendee of the same
// meeting. A second meeting of the same user shows that the role belongs to the session, not to
// the user.
TEST_F(MeetingTest, HandOverLeavesTheSenderAsOnlyPresenter) {
    // Set before the joins, because a session's role is decided when it joins.
    presenterId = "alice";
    auto alice1 = joined("alice", "M1", 1);
    auto alice2 = joined("alice", "M2", 2);  // another meeting, untouched
    auto bob = joined("bob", "M1", 3);
    auto carol = joined("carol", "M1", 4);
    alice1->Take();

    send(bob, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
    const std::string notice = R"({"type":"DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER","payload":{"presenterId":"bob"}})";
    EXPECT_THAT(alice1->Take(), ElementsAre(notice));
    EXPECT_THAT(bob->Take(), ElementsAre(notice));
    EXPECT_THAT(carol->Take(), ElementsAre(notice));
    // alice2 belongs to the same user but sits in M2, so the notice must not reach her.
    EXPECT_THAT(alice2->Take(), IsEmpty());
    const Meeting& m = dataset.Meetings.at(kM1);
    EXPECT_EQ(m.Presenters.size(), 1u);
    EXPECT_EQ(m.Presenters.at("bob"), bob);
    EXPECT_EQ(m.Attendees.at("alice"), alice1);
    EXPECT_TRUE(isPresenter(*bob));
    EXPECT_FALSE(isPresenter(*alice1));
    EXPECT_TRUE(isPresenter(*alice2));

    // The role changes hands at once: the same message is refused from alice1 and accepted from
    // bob.
    send(alice1, "PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"color":{"r":1,"g":2,"b":3}})");
    EXPECT_EQ(lastLine("error.log"), "alice is not presenter.");
    send(bob, "PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"color":{"r":1,"g":2,"b":3}})");
    const std::string color = R"({"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_COLOR","payload":{"color":{"b":3,"g":2,"r":1}}})";
    EXPECT_THAT(alice1->Take(), ElementsAre(color));
    EXPECT_THAT(carol->Take(), ElementsAre(color));

    // Handing over to oneself must leave exactly one presenter entry and not turn bob into an
    // attendee.
    send(bob, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");  // the presenter already
    EXPECT_EQ(dataset.Meetings.at(kM1).Presenters.size(), 1u);
    EXPECT_TRUE(isPresenter(*bob));

    auto dave = login("dave", 5);
    send(dave, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
    EXPECT_EQ(lastLine("redudev.log"), "key [meeting_id] is not present.");
    // Set by hand to get past the first check. The dataset has no meeting M9, so the next check
    // refuses dave with another message.
    sessionInformation::Of(*dave).MeetingId = "M9";
    send(dave, "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
    EXPECT_EQ(lastLine("error.log"), "User is not present at the meeting.");
}

}  // namespace
}  // namespace brindle::smartviewer::testing
