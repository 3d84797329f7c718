/*
 * Tests the meeting registry's helpers against exact values: removal of a participant, session
 * snapshots, client ids, wire encoding, credential masking, ICE server settings and the diagnostic
 * dump. The plain tests call functions on values built in place. The fixture tests derive from
 * ModuleTest and work through its dataset, directory and log files, so order counts there: a file
 * or setting must be in place before Load, and a dump must run before its log is read.
 */
#include <regex>
#include <set>

#include "brindle/internal/webmeeting/clientID.hpp"
#include "brindle/internal/webmeeting/debug.hpp"
#include "brindle/internal/webmeeting/handlers.hpp"
#include "brindle/internal/webmeeting/mask.hpp"
#include "brindle/internal/webmeeting/meeting.hpp"
#include "brindle/internal/webmeeting/sessionInformation.hpp"
#include "brindle/internal/webmeeting/testSupport.hpp"
#include "brindle/internal/webmeeting/wire.hpp"

namespace brindle::webmeeting {
namespace {

using testing::ModuleTest;

// Participants A, B, C, D joined in that order, as saveConnection builds them.
Meeting fourParticipants() {
    Meeting m;
    m.Chair = {"A", "C"};
    // B stands twice, so a removal that stops at the first match leaves one behind and fails the
    // test.
    m.Normal = {"B", "D", "B"};
    std::vector<std::string> joined;
    for (std::string id : {"A", "B", "C", "D"}) {
        WebRTCStatus s{id, {}};
        // Participants offer to those who joined before them: A to nobody, B to A, C to A and B, D
        // to A, B and C.
        for (const auto& earlier : joined) s.OfferTo[earlier] = stateReady;
        m.WebRTCStatus.push_back(s);
        m.UserIDMap[id] = "user-" + id;
        joined.push_back(id);
    }
    // Index 3 is D. With this pair running, Delete has to drop a started entry for B as well as
    // the ready one that C holds.
    m.WebRTCStatus[3].OfferTo["B"] = stateStarted;
    return m;
}

// B has to go from four places: its own WebRTCStatus record, the OfferTo maps of C and D, the role
// list and UserIDMap. The remaining records must stay in join order.
TEST(Meeting, DeleteRemovesEveryTraceAndKeepsOrder) {
    Meeting m = fourParticipants();
    Delete(m, "B");
    ASSERT_EQ(m.WebRTCStatus.size(), 3u);
    EXPECT_EQ(m.WebRTCStatus[0].ID, "A");
    EXPECT_EQ(m.WebRTCStatus[1].ID, "C");
    EXPECT_EQ(m.WebRTCStatus[2].ID, "D");
    EXPECT_EQ(m.WebRTCStatus[1].OfferTo, (std::map<std::string, std::string>{{"A", "ready"}}));
    EXPECT_EQ(m.WebRTCStatus[2].OfferTo, (std::map<std::string, std::string>{{"A", "ready"}, {"C", "ready"}}));
    EXPECT_EQ(m.Normal, (std::vector<std::string>{"D"}));
    EXPECT_EQ(m.Chair, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(m.UserIDMap.count("B"), 0u);

    // An unknown id must change nothing, not even fold the doubled B: Normal keeps three entries.
    Meeting unchanged = fourParticipants();
    Delete(unchanged, "nobody");
    EXPECT_EQ(unchanged.WebRTCStatus.size(), 4u);
    EXPECT_EQ(unchanged.Normal.size(), 3u);
}

TEST(SessionInformation, GetDistinguishesAbsentFromNone) {
    types::MemorySession fresh;
    auto info = sessionInformation::Get(fresh);
    EXPECT_EQ(info.ConnectID, "");
    EXPECT_EQ(info.ClientID, "");
    EXPECT_EQ(info.Role, "");
    ASSERT_TRUE(info.EventMetaData);
    EXPECT_EQ(*info.EventMetaData, nlohmann::json::object());

    types::MemorySession none;
    // A null pointer stored under the key counts as present, so the snapshot stays null instead of
    // getting the empty object that the fresh session got above.
    none.Keys().Set(keyEventMetaData, EventMetaData{});
    none.Keys().Set(keyRole, std::string("chair"));
    info = sessionInformation::Get(none);
    EXPECT_FALSE(info.EventMetaData);
    EXPECT_EQ(info.Role, "chair");
}

// Twelve bytes are 96 bits, while twenty characters of five bits hold 100, so four zero bits pad
// the end. With all bits set, nineteen characters are 31, "v", and the last is binary 10000, which
// is 16, "g". The byte 0x80 puts the same 10000 into the first character.
TEST(ClientID, TwentyBase32HexCharactersUniqueAndTimeOrdered) {
    std::array<uint8_t, 12> zero{};
    EXPECT_EQ(EncodeClientID(zero), "00000000000000000000");
    std::array<uint8_t, 12> ones;
    ones.fill(0xff);
    EXPECT_EQ(EncodeClientID(ones), "vvvvvvvvvvvvvvvvvvvg");
    std::array<uint8_t, 12> first{0x80};
    EXPECT_EQ(EncodeClientID(first), "g0000000000000000000");

    std::set<std::string> seen;
    std::regex shape("[0-9a-v]{20}");
    for (int i = 0; i < 20000; ++i) {
        std::string id = NewClientID();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20000u);
    // The leading characters carry the time, so ids of one second share them.
    std::string a = NewClientID(), b = NewClientID();
    // Six characters cover the first 30 bits. Digits sort before letters in this alphabet, so
    // comparing text compares time; equality is allowed because both ids may come from the same
    // moment.
    EXPECT_LE(a.substr(0, 6), b.substr(0, 6));
}

TEST(Wire, QueryEncodingBothWays) {
    // A space becomes "+", so a real plus has to become %2B; é is escaped as its two UTF-8 bytes.
    EXPECT_EQ(wire::QueryEscape("a b+c/%é~_.-"), "a+b%2Bc%2F%25%C3%A9~_.-");
    struct Case {
        const char* in;
        const char* out;
        bool ok;
    } cases[] = {
        {"%7B%22a%22%3A1%7D", R"({"a":1})", true},
        {R"({"a":"x+y"})", R"({"a":"x y"})", true},
        {"%e3%81%82", "\xe3\x81\x82", true},
        {"100%", "", false},
        {"%zz", "", false},
        {"%4", "", false},
    };
    // A plus turns into a space even inside JSON text, and lower-case hex digits are accepted. The
    // failing inputs have a percent sign without two hex digits after it; their value is not
    // checked.
    for (const auto& c : cases) {
        auto [v, err] = wire::QueryUnescape(c.in);
        EXPECT_EQ(!err, c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.out) << c.in;
        }
    }
}

// Members and Raw are merged and sorted by name, but a Raw text goes in verbatim. That is why
// "data" keeps Resolution before FrameRate, which sorting would swap, and why 1.0 comes out as 1
// only through Members. WriteObject does no sorting: "b" stays before "a".
TEST(Wire, ObjectsKeepRecordOrderInsideSortedMaps) {
    wire::Object o;
    o.Members = {{"type", "connect"}, {"a", 1.0}, {"z", nullptr}};
    o.Raw["data"] = R"({"Resolution":"","FrameRate":""})";
    o.Raw["result"] = R"("ok")";
    EXPECT_EQ(wire::Marshal(o).value,
              R"({"a":1,"data":{"Resolution":"","FrameRate":""},"result":"ok","type":"connect","z":null})");
    EXPECT_EQ(wire::WriteObject({{"b", "1"}, {"a", "[]"}}), R"({"b":1,"a":[]})");

    nlohmann::json bad = {{"k", std::string("\xff")}};
    EXPECT_EQ(wire::Marshal(bad).err.Text(), "invalid UTF-8 byte at index 0: 0xFF");
    // A JSON null counts as an object without members, whereas an array or an empty text is an
    // error.
    EXPECT_EQ(wire::DecodeObject("null").value, nlohmann::json::object());
    EXPECT_TRUE(wire::DecodeObject("[1]").err);
    EXPECT_TRUE(wire::DecodeObject("").err);
}

TEST(Mask, CredentialsNeverInClear) {
    // The metadata is JSON text held in a JSON string, so masking has to reach into the inner text
    // and leave other names such as "x" as they are.
    nlohmann::json message = {{"action", "connect"},
                              {"metadata", R"({"session":"s%201","token":"t","x":"keep"})"}};
    EXPECT_EQ(mask::MaskedJSON(message),
              R"({"action":"connect","metadata":"{\"session\":\"***\",\"token\":\"***\",\"x\":\"keep\"}"})");
    // The inner text is cut off and cannot be parsed; the values must still be masked, with the
    // surrounding spacing and trailing comma kept.
    nlohmann::json broken = {{"metadata", R"({"session":"abc","token": "def",)"}};
    EXPECT_EQ(mask::MaskedJSON(broken), R"({"metadata":"{\"session\":\"***\",\"token\": \"***\","})");
    // Here the outer message lacks its closing brace, and the output keeps it that way.
    EXPECT_EQ(mask::MaskRaw(R"({"action":"connect","metadata":"{\"session\":\"abc\",\"token\":\"def\"}")"),
              R"({"action":"connect","metadata":"{\"session\":\"***\",\"token\":\"***\"}")");
    // An escaped quote inside the value, an escaped name, a metadata text that is form text.
    EXPECT_EQ(mask::MaskRaw(R"({"metadata":"{\"session\":\"ab\\\"SECRET\",\"to\\u006ben\":\"SECRET\"}"})"),
              R"({"metadata":"{\"session\":\"***\",\"to\\u006ben\":\"***\"}"})");
    EXPECT_EQ(mask::MaskedJSON({{"metadata", "session=SECRET&token=SECRET"}}), R"({"metadata":"session=***&token=***"})");
}

class IceServers : public ModuleTest {
protected:
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next Load.
    void write(const std::string& content) { std::ofstream(dir_ / "iceservers.conf") << content; }
};

TEST_F(IceServers, DefaultsComeFromTheSettings) {
    clearLogs();
    EXPECT_TRUE(iceserverConfig::Load());  // no file: the empty content does not decode
    EXPECT_EQ(iceserverConfig::DataJSON(),
              R"([{"urls":["stun:localhost:3478","turn:localhost:3478"],"credential":"","username":"tvxa"}])");
    EXPECT_EQ(log("redudev.log"),
              (std::vector<std::string>{"open " + (dir_ / "iceservers.conf").string() + ": No such file or directory"}));
    EXPECT_TRUE(log("error.log").empty());

    config::Set("iceServerHost", "turn.example.org");
    config::Set("iceServerUserName", "u");
    config::Set("iceServerCredential", "c");
    // The file is still missing, so this Load fails too and its result is ignored; what matters is
    // that it rebuilds the default entry from the changed settings.
    iceserverConfig::Load();
    EXPECT_EQ(iceserverConfig::DataJSON(),
              R"([{"urls":["stun:turn.example.org:3478","turn:turn.example.org:3478"],"credential":"c","username":"u"}])");
}

// Only the first entry is laid over the default, so it inherits the user name, while a second
// entry gets empty texts for what it lacks. Fields of the wrong type and unknown names are passed
// over without an error. Content that is not an array fails and leaves the default, but an empty
// array is valid and empties the list.
TEST_F(IceServers, FileEntriesOverTheDefault) {
    struct Case {
        const char* file;
        const char* want;
        bool fails;
    } cases[] = {
        {R"([{"urls":["stun:a:1"]}])", R"([{"urls":["stun:a:1"],"credential":"","username":"tvxa"}])", false},
        {R"([{"urls":["stun:a:1"]},{"urls":["turn:b:2"],"credential":"k"}])",
         R"([{"urls":["stun:a:1"],"credential":"","username":"tvxa"},{"urls":["turn:b:2"],"credential":"k","username":""}])",
         false},
        {R"([{"username":5,"urls":"x","extra":1}])",
         R"([{"urls":["stun:localhost:3478","turn:localhost:3478"],"credential":"","username":"tvxa"}])", false},
        {R"({"urls":[]})",
         R"([{"urls":["stun:localhost:3478","turn:localhost:3478"],"credential":"","username":"tvxa"}])", true},
        {"not json", R"([{"urls":["stun:localhost:3478","turn:localhost:3478"],"credential":"","username":"tvxa"}])",
         true},
        {"[]", "[]", false},
    };
    // Entries must not carry over from one round to the next: the third case expects the plain
    // default right after the second loaded two servers.
    for (const auto& c : cases) {
        write(c.file);
        EXPECT_EQ(static_cast<bool>(iceserverConfig::Load()), c.fails) << c.file;
        EXPECT_EQ(iceserverConfig::DataJSON(), c.want) << c.file;
    }
    EXPECT_TRUE(log("error.log").empty());
}

TEST_F(ModuleTest, DumpOfAnEmptyRegistry) {
    auto s = std::make_shared<types::MemorySession>();
    run(Action(dataset, s, {{"action", diagnosticAction}}, diagnosticAction));
    EXPECT_TRUE(s->Written().empty());
    std::string text = rawLog("debug.log");
    // The log line's own prefix ends with "] "; what follows is the source position, then ": " and
    // the dump.
    std::string body = text.substr(text.find("] ") + 2);
    // The position is the dispatcher's, relative to the repository root.
    EXPECT_TRUE(std::regex_match(body.substr(0, body.find(": ")),
                                 std::regex("brindle/internal/webmeeting/websocketAPI\\.cpp:[0-9]+")))
        << body;
    EXPECT_EQ(body.substr(body.find(": ") + 2),
              "\n\t=================== Connections ======================"
              "\n\n\tTotal number of connections: 0\n\n\n\t==================== Meetings ========================"
              "\n\n\tTotal number of meetings: 0\n\t\n");
}

// The ids contain %d and %s, which would be lost or expanded if the dump were ever used as a
// format string.
TEST_F(ModuleTest, DumpShowsEveryRecordAndKeepsPercentSigns) {
    auto a = join("m%d", "u%s1", "chair");
    auto b = join("m%d", "u2", "guest");
    std::string idA = clientIDOf(*a), idB = clientIDOf(*b);
    LoggingData(dataset, a);
    std::string text = rawLog("debug.log");
    std::string body = text.substr(text.find(": ") + 2);

    // Connections are searched for one by one, so the test does not depend on the order in which
    // they are listed.
    auto connection = [&](const std::string& id, const std::string& role) {
        return "\n\t\t=============== Connection [" + id +
               "] ==================\n\t\t\tconnectID                 : m%d\n\t\t\tsessionInfo.ClientID      : " + id +
               "\n\t\t\tsessionInfo.ConnectID     : m%d\n\t\t\tsessionInfo.Role          : " + role +
               "\n\t\t\tsessionInfo.EventMetaData : {\"m\":1}";
    };
    EXPECT_NE(body.find(connection(idA, "chair")), std::string::npos) << body;
    EXPECT_NE(body.find(connection(idB, "guest")), std::string::npos) << body;
    // Users are listed by client id, and the ids are generated, so either may come first. User ids
    // are padded on the left to one width: five spaces before "u%s1" and seven before "u2".
    std::string users = idA < idB ? "\n\t\t\t\t" + idA + " :     u%s1\n\t\t\t\t" + idB + " :       u2"
                                  : "\n\t\t\t\t" + idB + " :       u2\n\t\t\t\t" + idA + " :     u%s1";
    // The guest belongs to neither role list, so Normal is empty, yet it has a user entry and a
    // WebRTC record. A joined first and offers to nobody; B offers to A.
    std::string meeting =
        "\n\n\tTotal number of connections: 2\n\n\n\t==================== Meetings ========================"
        "\n\t\t=============== Meeting [m%d] ==================\n\t\t\tChair       : [" +
        idA +
        "]\n\t\t\tNormal      : []\n\t\t\tResolution  : \n\t\t\tFrameRate   : \n\t\t\tUserIDMap "
        "-------------------------\n\t\t\t\t[clientID]           : [userID]" +
        users +
        "\n\t\t\tWebRTCStatus -------------------------"
        "\n\t\t\t\tID: " +
        idA +
        "\n\t\t\t\tOfferTo -------------------------\n\t\t\t\t\tNo Item"
        "\n\t\t\t\t---------------------------------\n\t\t\t\t"
        "\n\t\t\t\tID: " +
        idB + "\n\t\t\t\tOfferTo -------------------------\n\t\t\t\t\t[clientID]           : [state]\n\t\t\t\t\t" +
        idA +
        " :   ready"
        "\n\t\t\t\t---------------------------------\n\t\t\t\t"
        "\n\n\tTotal number of meetings: 1\n\t\n";
    EXPECT_NE(body.find(meeting), std::string::npos) << body;
}

TEST_F(ModuleTest, DumpOfAMeetingWithoutUsers) {
    // The meeting is put straight into the registry, as a join would add a user; the dump must
    // also work without a session.
    dataset.Meetings["empty"] = Meeting{};
    LoggingData(dataset, nullptr);
    EXPECT_NE(rawLog("debug.log").find("UserIDMap -------------------------\n\t\t\t\tNo Item\n\t\t\tWebRTCStatus"),
              std::string::npos);
}

}  // namespace
}  // namespace brindle::webmeeting
