/*
 * Drives scripted presenter and attendee sessions through the module's message handler and
 * compares the exact JSON and log text that come out. Every test starts with alice presenting and
 * bob attending in meeting M1. A test sends a message from one session and then takes what the
 * others received; taking empties the queue, so leftovers of an earlier step must be taken before
 * the next expectation. The cases cover relayed updates and the state kept for sync, refused
 * payloads, who receives memos, and the caller position in debug lines.
 */
#include <gmock/gmock.h>

#include "brindle/internal/smartviewer/testing/fixture.hpp"

namespace brindle::smartviewer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SyncTest : public ModuleTest {
protected:
    // The base SetUp has to run first, because joining needs its loggers, settings and scripted
    // back end. alice becomes presenter since the back end names her by default. The last Take
    // drops anything bob's joining sent her.
    void SetUp() override {
        ModuleTest::SetUp();
        presenter = joined("alice", "M1", 1);
        attendee = joined("bob", "M1", 2);
        presenter->Take();
    }
    // Returns the whole reply envelope, or an empty string unless exactly one message is waiting.
    // The attendee's queue must therefore be empty before the call.
    std::string syncData() {
        send(attendee, "DocumentViewer/Meeting/SEND_GET_SYNC_DATA", "{}");
        auto got = attendee->Take();
        return got.size() == 1 ? got[0] : "";
    }
    std::shared_ptr<types::MemorySession> presenter;
    std::shared_ptr<types::MemorySession> attendee;
};

// The payload is pasted in as it stands, so it must be JSON text with its keys in the order the
// server writes them, which is alphabetical in these expectations.
std::string envelope(const std::string& type, const std::string& payload) {
    return R"({"type":")" + type + R"(","payload":)" + payload + "}";
}

TEST_F(SyncTest, PresenterMessagesReachAttendeesCleanedAndAreKeptForLateJoiners) {
    struct Row {
        std::string type;
        std::string payload;
        std::string relayed;  // the notice's payload
    };
    // Whole-number fields are cut toward zero, not rounded: r 255.9 becomes 255, b -2.9 becomes -2
    // and sizeLevel 3.7 becomes 3, while a, x, y and scale keep their fractions. Unknown keys such
    // as z, q, k and extra disappear at both levels.
    const std::vector<Row> rows = {
        {"PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"color":{"r":255.9,"g":0,"b":-2.9,"a":0.5,"z":1},"q":1})",
         R"({"color":{"a":0.5,"b":-2,"g":0,"r":255}})"},
        {"PresenterPointer/SEND_CHANGE_POINTER_POSITION", R"({"position":{"x":10.5,"y":20,"z":3}})",
         R"({"position":{"x":10.5,"y":20}})"},
        {"PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL", R"({"sizeLevel":3.7,"x":1})", R"({"sizeLevel":3})"},
        {"PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":false})", R"({"isActive":false})"},
        {"DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
         R"({"scale":1.25,"fitMode":"width","position":{"x":0,"y":-4.5,"k":1},"fileNumber":2,"pageNumber":4.0,)"
         R"("sharedResolution":{"width":1920,"height":1080,"d":2},"extra":true})",
         R"({"fileNumber":2,"fitMode":"width","pageNumber":4,"position":{"x":0,"y":-4.5},"scale":1.25,)"
         R"("sharedResolution":{"height":1080,"width":1920}})"},
        {"FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", R"({"visibility":true,"x":1})",
         R"({"visibility":true})"},
    };
    // The rows build up one shared state, and their order matters: the log check below expects the
    // pane row's line to be the last one written.
    for (const auto& row : rows) {
        send(presenter, row.type, row.payload);
        std::string received = row.type;
        // Swaps the five characters of the prefix, so PresenterPointer/SEND_CHANGE_POINTER_COLOR
        // becomes PresenterPointer/RECEIVE_CHANGE_POINTER_COLOR.
        received.replace(received.find("SEND_"), 5, "RECEIVE_");
        EXPECT_THAT(attendee->Take(), ElementsAre(envelope(received, row.relayed))) << row.type;
        // The sender gets no echo of its own update.
        EXPECT_THAT(presenter->Take(), IsEmpty()) << row.type;
    }
    // The merged result of all six rows. The pane's fileNumber and pageNumber were relayed above
    // but are not part of the sync data.
    const std::string sync =
        R"({"freehandMemo":{"visibility":true},)"
        R"("pane":{"fitMode":"width","position":{"x":0,"y":-4.5},"scale":1.25,"sharedResolution":{"height":1080,"width":1920}},)"
        R"("pointer":{"color":{"a":0.5,"b":-2,"g":0,"r":255},"isActive":false,"position":{"x":10.5,"y":20},"sizeLevel":3}})";
    EXPECT_EQ(syncData(), envelope("DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA", sync));
    // The logged state has no memo part, because the visibility row ran after the pane row.
    EXPECT_EQ(lastLine("websocket.log"),
              "meeting: [M1] SyncInformation: [map["
              "pane:map[fitMode:width position:map[x:0 y:-4.5] scale:1.25 sharedResolution:map[height:1080 width:1920]] "
              "pointer:map[color:map[a:0.5 b:-2 g:0 r:255] isActive:false position:map[x:10.5 y:20] sizeLevel:3]]]")
        << "the pane update's closing line (the memo visibility writes none)";

    // joined() throws its replies away, so carol leaves and enters again to make the meeting info
    // readable. A single expected message also means that leaving sends her nothing.
    auto late = joined("carol", "M1", 3);
    send(late, "DocumentViewer/Meeting/SEND_EXIT", "{}");
    send(late, "DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"vw","id":"M1"})");
    EXPECT_THAT(late->Take(), ElementsAre(envelope("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", sync)));
}

TEST_F(SyncTest, InvalidPayloadsAreRefusedAndChangeNothing) {
    // One valid update first, so that the comparison at the end has a real value, sizeLevel 2,
    // that a refused message could have damaged.
    send(presenter, "PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL", R"({"sizeLevel":2})");
    // Removes the relayed size notice; with it still queued, syncData() would see two messages and
    // return an empty string.
    attendee->Take();
    const std::string before = syncData();
    // Has no braces: the rows add the opening one and their own tail. It holds four of the memo's
    // keys, leaving the fabric fields to the rows.
    const std::string memoBase = R"("owner":{"id":"alice","name":"A"},"module":"vw","dataId":"D1","id":"m1")";
    struct Row {
        std::string type;
        std::string payload;
        std::string error;
    };
    // A wrong type is reported ahead of absent keys: fitMode 3 alone gives the string error
    // although the rest of the pane is absent. The memo row owned by bob is complete, but alice
    // sends it, so the owner's id is refused.
    const std::vector<Row> rows = {
        {"PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"color":{"r":1,"g":2}})", "Parameters are missing."},
        {"PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"color":{"r":1,"g":2,"b":3,"a":"x"}})", R"("a" is not number.)"},
        {"PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"color":[1,2,3]})", R"("color" is not object.)"},
        {"PresenterPointer/SEND_CHANGE_POINTER_COLOR", R"({"colour":{"r":1,"g":2,"b":3}})", "Parameters are missing."},
        {"PresenterPointer/SEND_CHANGE_POINTER_POSITION", R"({"position":{"x":1}})", "Parameters are missing."},
        {"PresenterPointer/SEND_CHANGE_POINTER_POSITION", R"({"position":{"x":1,"y":"2"}})", R"("y" is not number.)"},
        {"PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL", R"({"sizeLevel":"3"})", "key [sizeLevel] is not number."},
        {"PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({})", "key [isActive] is not present."},
        {"PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":1})", "key [isActive] is not boolean."},
        {"FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", R"({"visibility":null})",
         "key [visibility] is not boolean."},
        {"DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
         R"({"scale":1,"fitMode":"w","position":{"x":0,"y":0},"fileNumber":1,"pageNumber":1,"sharedResolution":{"width":1}})",
         "Parameters are missing."},
        {"DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT", R"({"fitMode":3})", R"("fitMode" is not string.)"},
        {"DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT", R"({"sharedResolution":1})", R"("sharedResolution" is not object.)"},
        {"DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT", R"({"pageNumber":"1"})", R"("pageNumber" is not number.)"},
        {"FreehandMemo/SEND_ADD_FREEHAND_MEMO", "{" + memoBase + R"(,"fileNumber":"3"})", R"("fileNumber" is invalid. 3 : text)"},
        {"FreehandMemo/SEND_ADD_FREEHAND_MEMO", R"({"owner":{"id":"bob","name":"A"},"module":"vw","dataId":"D","id":"m","fabricData":"f"})",
         R"("id" is invalid.)"},
        {"FreehandMemo/SEND_ADD_FREEHAND_MEMO", R"({"owner":"alice"})", R"("owner" is not object.)"},
        {"FreehandMemo/SEND_ADD_FREEHAND_MEMO", R"({"owner":{"id":"alice","name":"A"},"module":"vw","fabricData":"f","fabricNames":[]})",
         "Parameters are missing."},
        {"FreehandMemo/SEND_DELETE_FREEHAND_MEMO", "{" + memoBase + R"(,"fabricNames":"n"})", R"("fabricNames" is not array.)"},
        {"FreehandMemo/SEND_DELETE_FREEHAND_MEMO", "{" + memoBase + R"(,"fabricData":"f"})", "Parameters are missing."},
        {"FreehandMemo/SEND_DELETE_FREEHAND_MEMO", "{" + memoBase + R"(,"fabricNames":[],"pageNumber":[1]})",
         R"("pageNumber" is invalid. [1] : list)"},
    };
    // Clearing the logs in each round ties the single expected line to its row. The same text must
    // reach both files, and neither session is told of the refusal.
    for (const auto& row : rows) {
        clearLogs();
        send(presenter, row.type, row.payload);
        EXPECT_THAT(lines("error.log"), ElementsAre(row.error)) << row.type << " " << row.payload;
        EXPECT_THAT(lines("redudev.log"), ElementsAre(row.error)) << row.type << " " << row.payload;
        EXPECT_THAT(attendee->Take(), IsEmpty()) << row.payload;
        EXPECT_THAT(presenter->Take(), IsEmpty()) << row.payload;
    }
    EXPECT_EQ(syncData(), before);

    // Attendees may not drive the presentation.
    clearLogs();
    // The empty payload would fail validation too, so the expected error shows that the role is
    // checked before the content.
    send(attendee, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT", "{}");
    send(attendee, "FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", R"({"visibility":true})");
    EXPECT_THAT(lines("error.log"), ElementsAre("bob is not presenter.", "bob is not presenter."));
    EXPECT_THAT(presenter->Take(), IsEmpty());
    EXPECT_EQ(syncData(), before);
}

TEST_F(SyncTest, MemosReachEveryoneButTheSendersUser) {
    auto presenter2 = joined("alice", "M1", 3);  // replaces alice's first connection in the meeting
    auto bob2 = login("bob", 4);
    // The meeting is written into the session directly, without a join message, so the join
    // handling does not run for this second connection of bob.
    sessionInformation::Of(*bob2).Module = "vw";
    sessionInformation::Of(*bob2).MeetingId = "M1";
    auto carol = joined("carol", "M1", 5);
    presenter->Take();
    presenter2->Take();
    attendee->Take();

    // Adding keeps fabricData and drops fabricNames and other. The owner's color is passed on,
    // pageNumber 2.9 becomes 2, and the absent fileNumber is left out of the notice.
    send(attendee, "FreehandMemo/SEND_ADD_FREEHAND_MEMO",
         R"({"owner":{"id":"bob","name":"B","color":"red"},"module":"vw","dataId":"D1","id":"m1","fabricData":"{}",)"
         R"("fabricNames":["x"],"pageNumber":2.9,"other":1})");
    const std::string added = envelope("FreehandMemo/RECEIVE_ADD_FREEHAND_MEMO",
                                       R"({"dataId":"D1","fabricData":"{}","id":"m1","module":"vw",)"
                                       R"("owner":{"color":"red","id":"bob","name":"B"},"pageNumber":2})");
    EXPECT_THAT(presenter2->Take(), ElementsAre(added));
    EXPECT_THAT(carol->Take(), ElementsAre(added));
    EXPECT_THAT(attendee->Take(), IsEmpty());
    EXPECT_THAT(presenter->Take(), IsEmpty()) << "no longer in the meeting's map";

    // Six items suffice: both numbers may be absent.
    send(carol, "FreehandMemo/SEND_DELETE_FREEHAND_MEMO",
         R"({"owner":{"id":"carol","name":"C"},"module":"vw","dataId":"D1","id":"m1","fabricNames":["a"],"fabricData":"x"})");
    // Deleting is the mirror image of adding: fabricNames is kept and fabricData is dropped.
    const std::string deleted = envelope("FreehandMemo/RECEIVE_DELETE_FREEHAND_MEMO",
                                         R"({"dataId":"D1","fabricNames":["a"],"id":"m1","module":"vw",)"
                                         R"("owner":{"id":"carol","name":"C"}})");
    EXPECT_THAT(attendee->Take(), ElementsAre(deleted));
    EXPECT_THAT(presenter2->Take(), ElementsAre(deleted));
    EXPECT_THAT(carol->Take(), IsEmpty());

    // The back end reports a user whose name begins with guest as a guest. The memo itself is
    // complete and names its sender as owner, so the user type is what gets it refused.
    auto guest = joined("guest1", "M1", 6);
    clearLogs();
    send(guest, "FreehandMemo/SEND_ADD_FREEHAND_MEMO",
         R"({"owner":{"id":"guest1","name":"G"},"module":"vw","dataId":"D1","id":"m1","fabricData":"x"})");
    EXPECT_THAT(lines("error.log"), ElementsAre("flash share user can't update shared memo. id: [guest1]"));
    // carol's queue was last emptied before guest1 joined, so this expects the join to send her
    // nothing either.
    EXPECT_THAT(carol->Take(), IsEmpty());
}

TEST_F(SyncTest, NoticesToAMeetingCarryTheCallersPositionInTheDebugLog) {
    clearLogs();
    // Must stay directly above the call: the expected log position is the line after this one, and
    // anything put between the two breaks the check.
    int line = __LINE__ + 1;
    ToMeeting(dataset, {"vw", "M1"}, Target::All, "T", mapper::Map::object());
    const std::string where = fmt::format("brindle/internal/smartviewer/syncActions_test.cpp:{}: ", line);
    EXPECT_THAT(lines("debug.log"), ElementsAre(where + "send to attendees: 1", where + "send to presenters: 1"));
    EXPECT_THAT(attendee->Take(), ElementsAre(R"({"type":"T","payload":{}})"));
    EXPECT_THAT(presenter->Take(), ElementsAre(R"({"type":"T","payload":{}})"));

    clearLogs();
    // The same pairing with the call below; M9 was never joined, so one line replaces the two
    // counts and nothing is delivered.
    line = __LINE__ + 1;
    ToMeeting(dataset, {"vw", "M9"}, Target::All, "T", mapper::Map::object());
    EXPECT_THAT(lines("debug.log"),
                ElementsAre(fmt::format("brindle/internal/smartviewer/syncActions_test.cpp:{}: No meeting found. id: [M9]", line)));
    EXPECT_THAT(attendee->Take(), IsEmpty());
}

}  // namespace
}  // namespace brindle::smartviewer::testing
