// Every flow that carries a suite session ID, a request token, a chat access key
// or a configured password runs with distinctive values (quotes, backslashes and
// escape-like text among them), also under escaped member names and in bodies
// that are not JSON, against back ends that agree, refuse, fail and break;
// afterwards no log file may hold any fragment of 6 or more characters of any of
// them, plain or in the encodings they travel in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/gptcollaboration/websocketAPI.hpp"
#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/internal/smartviewer/websocketAPI.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/websocketAPI.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/types/memorySession.hpp"

// POSIX leaves it to the program to declare this variable; the start-up test hands it to
// posix_spawn so that the child inherits the environment of the test.
extern char** environ;

namespace {

using namespace brindle;
namespace fs = std::filesystem;
using httpClient::Request;
using httpClient::Response;
using types::MemorySession;

// Holds a plus, a slash, a quote and a backslash, so the JSON, URL and single-quoted forms of this
// value all differ from one another.
const std::string kSession = R"(SWEEPsid+7q/Zx"Qb\Wv)";
const std::string kToken = R"(SWEEPtok3xQ\u00e9Tz)";
const std::string kKey = R"(SWEEPkey9zR"Kp\Nm)";
const std::string kTurnSecret = "SWEEPtrn4Qz8Kw";
// Tests pick entries by position: 0 also travels in the query of HttpPaths, and 0 to 3 fill the
// start-up configuration. kTurnSecret has to be defined above this line, since constants in one
// source file are initialized in order.
const std::vector<std::string> kPasswords = {"SWEEPbasicPw1", "SWEEPntlmPw2", "SWEEPproxyPw3", kTurnSecret};

// A text as a JSON string holds it, without the quotes around it.
std::string js(const std::string& text) {
    // dump() escapes quotes and backslashes but leaves "/" alone, which is why forms() builds the
    // escaped-slash variant itself. Qb\Wv comes out as Qb\\Wv.
    std::string quoted = nlohmann::json(text).dump();
    // The quoted text has at least its two quotes, so an empty input gives size 2 and an empty
    // result.
    return quoted.substr(1, quoted.size() - 2);
}

// A text as a single-quoted string holds it, without the quotes around it.
std::string sq(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Double quotes stay bare here, unlike in js(), so a value with a double quote reads
        // differently in the two notations.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

// The forms a credential takes on its way: as it stands, in a URL query or
// cookie, inside a JSON text (one and two levels deep, "/" escaped or not), in a
// percent-encoded JSON body, in a single-quoted string, and as a log line shows it.
std::vector<std::string> forms(const std::string& secret) {
    std::string slashed = js(secret);
    // The search resumes two characters on because the replaced slash now sits at at + 1; an
    // earlier start would find it again and never end. In "a/b" the slash at 1 becomes "\/" at 1
    // and 2, and the search goes on from 3.
    for (size_t at = slashed.find('/'); at != std::string::npos; at = slashed.find('/', at + 2)) {
        slashed.replace(at, 1, "\\/");
    }
    // For a value without special characters several entries are equal; that costs repeated
    // searches but does not change the result.
    return {secret,  httpClient::QueryEscape(secret), js(secret),  js(js(secret)), slashed,
            sq(secret), httpClient::QueryEscape(js(secret)), logger::Escape(secret)};
}

// Every piece of 6 characters of each form: a log that shows only part of a
// secret (a mask that stopped early) still leaks it.
std::vector<std::string> fragments(const std::string& secret) {
    // One more than the five letters SWEEP that open every secret here, so the shared prefix alone
    // can't count as a find: the shortest match from the start is SWEEP plus one character of the
    // value.
    constexpr size_t kPiece = 6;
    std::vector<std::string> out;
    for (const auto& form : forms(secret)) {
        // The sum is compared rather than size() - kPiece, which would wrap around for a form
        // shorter than six characters. Such a form yields no pieces and is therefore not searched
        // for; the 13 characters of SWEEPbasicPw1 yield 8.
        for (size_t at = 0; at + kPiece <= form.size(); ++at) out.push_back(form.substr(at, kPiece));
    }
    return out;
}

// A file that can't be opened reads as an empty string. The polling loops below rely on this, as
// they may look for a log before it has been created.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every file under the directory whose text holds one of the secrets' forms.
std::vector<std::string> leaks(const fs::path& dir, const std::vector<std::string>& secrets) {
    std::vector<std::string> out;
    // The iterator throws when the directory does not exist, so a run that never created its log
    // directory fails instead of passing with nothing to search.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string text = slurp(e.path());
        for (const auto& secret : secrets) {
            for (const auto& piece : fragments(secret)) {
                if (text.find(piece) != std::string::npos) {
                    // The first piece found is enough for one secret in one file; the break leaves
                    // only the loop over pieces, so the remaining secrets are still checked in the
                    // same file.
                    out.push_back(e.path().filename().string() + " holds " + piece + " of " + secret);
                    break;
                }
            }
        }
    }
    return out;
}

// Whether a log holds the text; the masks show that the flows were logged at all.
bool logged(const fs::path& dir, const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && slurp(e.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

// How the stand-in peers answer.
enum class Peer { Agrees, Refuses, Fails, Breaks, Garbles };
// The result becomes part of a directory name and of the test's name, and GoogleTest accepts only
// letters, digits and underscores in the latter.
const char* name(Peer p) {
    switch (p) {
        case Peer::Agrees: return "agrees";
        case Peer::Refuses: return "refuses";
        case Peer::Fails: return "fails";
        case Peer::Breaks: return "breaks";
        case Peer::Garbles: return "garbles";
    }
    return "?";
}

// Only Agrees uses okBody. Refuses is a successful HTTP answer that says no under both "status"
// and "allowed", Fails is an HTTP error with a body, Breaks is an error without a usable response,
// and Garbles is a 200 whose body is not JSON, so trouble shows up only when it is parsed.
Result<Response> reply(Peer p, std::string okBody) {
    switch (p) {
        case Peer::Agrees: return {{200, {}, std::move(okBody)}, {}};
        case Peer::Refuses: return {{200, {}, R"({"status":"ng","allowed":false,"reason":"no"})"}, {}};
        case Peer::Fails: return {{500, {}, "Internal Server Error"}, {}};
        case Peer::Breaks: return {{}, Error("connection refused")};
        case Peer::Garbles: return {{200, {}, "<html>"}, {}};
    }
    return {{}, Error("?")};
}

// Loggers, configuration and HTTP transports are process-wide, so each test sets them up afresh
// and puts them back afterwards. A test feeds its flows through run() or the real server and then
// searches dir_.
class CredentialSweep : public ::testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        logger::ResetForTest();
        config::ResetForTest();
        // The process ID and the peer keep parallel runs apart. Tests with the same peer in one
        // process share the path, so it is emptied first; old log lines would otherwise count for
        // the next test.
        dir_ = fs::temp_directory_path() / ("brindle-sweep-" + std::to_string(::getpid()) + "-" + name(GetParam()));
        fs::remove_all(dir_);
        // The loop variable may share its name with the namespace: a name in front of :: is looked
        // up among namespaces and types only.
        for (const char* logger : {"error", "info", "ws", "http", "debug"}) {
            ASSERT_FALSE(logger::CreateLogger(logger, dir_.string(), std::string(logger) + ".log", "day", "14"));
        }
        config::Set("AllWebSocketLog", "on");
        // The first transport below recognizes this address by its file name tvxarsvwr.cgi; change
        // the two together, or requests to it fall through to the answers for the other URLs.
        config::Set("vodeCGIURL", "http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi");
        config::Set("nodeWebhookURL", "http://127.0.0.1:9/cgi-bin/tvxa/zvmtgrwebhook.cgi");
        config::Set("__configPath", (dir_ / "redudev.conf").string());
        config::Set("iceServerSharedSecret", kTurnSecret);
        // Comes after the shared secret is set, so that the loading can see it.
        webmeeting::iceserverConfig::Load();
        // A local copy for the lambdas to capture by value, since they are called long after SetUp
        // has returned.
        Peer peer = GetParam();
        httpClient::SetTransportsForTest(
            [peer](Request r) -> boost::asio::awaitable<Result<Response>> {
                if (r.url.find("tvxarsvwr.cgi") != std::string::npos) {
                    co_return reply(peer, R"({"status":"ok","id":"alice","user_type":"user","data_id":"D1",)"
                                          R"("presenter_id":"alice","current_status":"begin"})");
                }
                if (r.method == "GET") co_return reply(peer, R"({"id":"u1","status":"ok"})");
                co_return reply(peer, R"({"allowed":true,"event_metadata":{"m":1},"id":"answer-1","status":"ok"})");
            },
            [peer](Request) -> boost::asio::awaitable<Result<Response>> {
                // This transport answers in the shape of a chat completion. Any peer other than
                // Agrees counts as Fails here, so Refuses, Breaks and Garbles all give a 500.
                co_return reply(peer == Peer::Agrees ? peer : Peer::Fails,
                                R"({"id":"c","object":"chat.completion","created":1,"model":"m","usage":)"
                                R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2},"choices":)"
                                R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Hi"}}]})");
            });
    }
    void TearDown() override {
        // Drops the lambdas of this test, so no later test is answered by its peer.
        httpClient::SetTransportsForTest({}, {});
        logger::ResetForTest();
        config::ResetForTest();
        fs::remove_all(dir_);
    }

    // Blocks until the coroutine and all other work queued on io_ are done, so callers can treat
    // each step as finished when this returns.
    void run(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
            // Rethrowing inside the handler carries the exception out of io_.run() and into the
            // test, where GoogleTest reports it; without this it would be lost.
            if (e) std::rethrow_exception(e);
        });
        // A context that has run out of work counts as stopped, and run() would return at once the
        // second time without this call.
        io_.restart();
        io_.run();
    }

    // Each text goes to a fresh connection of the module; its timers fire and it leaves.
    template <class Dataset, class Connect, class Message, class Disconnect>
    void sendEach(Dataset& dataset, Connect onConnect, Message onMessage, Disconnect onDisconnect,
                  const std::vector<std::string>& conversation) {
        // Only the session is new for each conversation; the dataset belongs to the caller and
        // carries over from one conversation to the next.
        auto s = std::make_shared<MemorySession>("127.0.0.1:50000");
        run(onConnect(s));
        for (const auto& text : conversation) run(onMessage(dataset, s, text));
        // Timers fire while the session is still open, so whatever they log or send happens before
        // the closing steps.
        s->FireTimers();
        s->Close();
        run(onDisconnect(dataset, s));
    }

    // The suite's webhook configured with credentials in its query; the slash in
    // the query keeps them in the assistant's program URL beside it too.
    static void webhookWithCredentials() {
        // Replaces the plain URL from SetUp, so a test that wants credentials in it calls this
        // before its flows start. DocumentSharing does not, and accordingly doesn't search for
        // kKey.
        config::Set("nodeWebhookURL", "http://127.0.0.1:9/cgi-bin/tvxa/zvmtgrwebhook.cgi?access_key=" +
                                          httpClient::QueryEscape(kKey) + "&token=" + httpClient::QueryEscape(kToken) +
                                          "&next=/");
    }

    // Both the place the loggers write to and the place leaks() and logged() search.
    fs::path dir_;

private:
    boost::asio::io_context io_;
};

TEST_P(CredentialSweep, DocumentSharing) {
    smartviewer::Dataset dataset;
    // Escaped once, because the values are pasted between the quotes of hand-written JSON texts.
    const std::string session = js(kSession), token = js(kToken);
    const std::string auth = R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":")" + session + R"(","token":")" +
                             token + R"("}})";
    for (const auto& conversation : std::vector<std::vector<std::string>>{
             {auth,
              R"({"type":"DocumentViewer/Meeting/SEND_MEETING_INFO","payload":{"module":"vw","id":"M1"}})",
              R"({"type":"DocumentViewer/Meeting/SEND_OPERATION_MEETING","payload":{"operation":"start"}})",
              R"({"type":"DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER","payload":{}})"},
             {R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":5,"token":")" + token + R"("}})"},
             {R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":")" + session + R"(","token":7}})"},
             {R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":")" + session + R"(","token":")" + token},
             {R"({"type":7,"payload":{"sessionId":")" + session + R"(","token":")" + token + R"("}})"},
             {R"({"type":7,"payload":{"session\u0049d":")" + session + R"(","tok\u0065n":")" + token + R"("}})"},
             {R"({"type":"DocumentViewer/Meeting/SEND_MEETING_INFO","payload":{"sessionId":")" + session + R"("}})"},
             {"sessionId=" + httpClient::QueryEscape(kSession) + "&token=" + httpClient::QueryEscape(kToken)},
             {"{'type':'SEND_AUTH_INFO','payload':{'sessionId':'" + sq(kSession) + "','token':'" + sq(kToken) + "'}}"},
             {"{type: 'SEND_AUTH_INFO', payload: {sessionId: " + kSession + ", token: " + kToken + "}}"},
             {R"({"type":"SEND_AUTH_INFO","payload":{'sessionId':')" + sq(kSession) + "'}"},
         }) {
        sendEach(dataset, smartviewer::OnConnect, smartviewer::OnMessage, smartviewer::OnDisconnect, conversation);
    }
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print each
    // file and the piece it holds.
    EXPECT_EQ(leaks(dir_, {kSession, kToken}), std::vector<std::string>{});
    EXPECT_TRUE(logged(dir_, "***"));
}

TEST_P(CredentialSweep, WebMeeting) {
    webhookWithCredentials();
    webmeeting::Dataset dataset;
    // Metadata is a JSON text inside a JSON string, so credentials in it are escaped twice: a
    // quote becomes \" in the inner text and \\\" in the message. This is the two-level form that
    // forms() covers.
    auto meta = [](const std::string& inner) { return R"("metadata":")" + js(inner) + R"(")"; };
    const std::string metadata = meta(R"({"session":")" + js(kSession) + R"(","token":")" + js(kToken) + R"("})");
    for (const auto& conversation : std::vector<std::vector<std::string>>{
             {R"({"action":"connect","connect_id":"m","user_id":"u","role":"chair",)" + metadata + "}",
              R"({"action":"get_offerable_clients","taskID":"t"})"},
             {R"({"action":"connect","connect_id":5,)" + metadata + "}"},
             {R"({"action":"connect","connect_id":"m",)" + metadata},
             {R"({"action":"connect","connect_id":"m",)" + meta(R"({"session":")" + js(kSession) + R"("})") + "}"},
             {R"({"action":"connect","connect_id":"m",)" + meta(R"({"token":")" + js(kToken) + R"(","session":5})") + "}"},
             {R"({"action":"connect","connect_id":5,)" +
              meta(R"({"sess\u0069on":")" + js(kSession) + R"(","t\u006fken":")" + js(kToken) + R"("})") + "}"},
             {R"({"action":"connect","connect_id":5,)" +
              meta(R"({"session":")" + js(kSession) + R"(","token":")" + js(kToken)) + "}"},
             {R"({"action":"connect","connect_id":5,"metadata":"session=)" + js(httpClient::QueryEscape(kSession)) +
              "&token=" + js(httpClient::QueryEscape(kToken)) + R"("})"},
             {R"({"action":"offer",)" + metadata + "}"},
             {"{'action':'connect','connect_id':'m','metadata':{'session':'" + sq(kSession) + "','token':'" +
              sq(kToken) + "'}}"},
             {"action: connect\nsession: " + kSession + "\ntoken = " + kToken},
             {R"({"action":"connect","connect_id":5,)" +
              meta("{'session':'" + sq(kSession) + "','token':'" + sq(kToken) + "'}") + "}"},
         }) {
        sendEach(dataset, webmeeting::OnConnect, webmeeting::OnMessage, webmeeting::OnDisconnect, conversation);
    }
    // kKey comes in through the webhook URL and kTurnSecret through the configuration of SetUp; no
    // message contains either of them.
    EXPECT_EQ(leaks(dir_, {kSession, kToken, kKey, kTurnSecret}), std::vector<std::string>{});
    EXPECT_TRUE(logged(dir_, "***"));
}

TEST_P(CredentialSweep, Assistant) {
    webhookWithCredentials();
    gptcollaboration::Dataset dataset;
    for (const auto& conversation : std::vector<std::vector<std::string>>{
             {R"({"action":"connect","user_id":"u1","session_id":")" + js(kSession) + R"("})"},
             {R"({"action":"connect","user_id":"u1","session_id":")" + js(kSession)},
             {R"({"action":5,"session_id":")" + js(kSession) + R"("})"},
             {R"({"action":"connect","user_id":7,"session_id":")" + js(kSession) + R"("})"},
             {R"({"action":"connect","user_id":7,"session\u005fid":")" + js(kSession) + R"("})"},
             {R"({"action":5,"session\u005fid":")" + js(kSession) + R"("})"},
             {"action=connect&session_id=" + httpClient::QueryEscape(kSession)},
             {"{'action':'connect','user_id':'u1','session_id':'" + sq(kSession) + "'}"},
             {"{action: 'connect', session_id: " + kSession + "}"},
         }) {
        sendEach(dataset, gptcollaboration::OnConnect, gptcollaboration::OnMessage, gptcollaboration::OnDisconnect,
                 conversation);
    }

    // A page stays connected while the suite posts conversations for it.
    auto page = std::make_shared<MemorySession>();
    run(gptcollaboration::OnConnect(page));
    run(gptcollaboration::OnMessage(dataset, page,
                                    R"({"action":"connect","user_id":"u1","session_id":")" + js(kSession) + R"("})"));
    // Stands in for the server's router and keeps the handler it is given, so the test can call it
    // without a network. A further registration would replace the one before.
    struct Routes : helper::Routes {
        helper::HttpHandler handler;
        void Handle(const std::string&, const std::string&, helper::HttpHandler h, bool) override { handler = h; }
    } routes;
    // The handler is only filled in by this call, so it has to precede the posts below.
    gptcollaboration::SetUpHttpRouter(routes, dataset);
    // A run of members that ends in a comma: each complete body has to add at least one more
    // member, and the body that adds nothing is a text cut off in the middle.
    const std::string data = R"("url":"http://127.0.0.1:9/cgi-bin/tvxa/reply.cgi","session":")" + js(kSession) +
                             R"(","token":")" + js(kToken) + R"(","access_key":")" + js(kKey) + R"(","model":"m",)";
    // The endpoints vary from usable addresses to no URL, a number, and one with user information
    // and a key of its own; the other bodies are cut off, percent-encoded, form-like or use
    // escaped member names.
    for (const std::string& body : {
             R"({"data":{)" + data + R"("endpoint":"https://api.example/v1/chat/completions","messages":[{"from":"user","content":"Hi"}]}})",
             R"({"data":{)" + data + R"("endpoint":"https://x.openai.azure.com/openai/deployments/d/chat/completions","messages":[]}})",
             R"({"data":{)" + data + R"("endpoint":"::not a url::","messages":[]}})",
             R"({"data":{)" + data + R"("endpoint":5}})",
             R"({"data":{)" + data,
             httpClient::QueryEscape(R"({"data":{)" + data + R"("messages":7}})"),
             R"({"data":{"url":"http://127.0.0.1:9/r.cgi","sess\u0069on":")" + js(kSession) + R"(","t\u006fken":")" +
                 js(kToken) + R"(","access\u005fkey":")" + js(kKey) + R"(","endpoint":5}})",
             "session=" + httpClient::QueryEscape(kSession) + "&token=" + httpClient::QueryEscape(kToken) +
                 "&access_key=" + httpClient::QueryEscape(kKey),
             R"({"data":{)" + data + R"("endpoint":"http://u:p@127.0.0.1:9/v1?key=1","messages":[]}})",
         }) {
        helper::HttpRequest request{.method = "POST", .path = "/gpt-content-send", .rawQuery = "",
                                    .protocol = "HTTP/1.1", .headers = {{"Content-Length", std::to_string(body.size())}},
                                    .body = body, .remoteIP = "127.0.0.1", .remotePort = 40000};
        // The lambda is a temporary whose captures the coroutine uses by reference through it. It
        // lives until the end of this statement, and run() returns only when the coroutine is
        // done; starting the coroutine here and running it later would leave it with dangling
        // captures.
        run([&]() -> boost::asio::awaitable<void> { co_await routes.handler(request); }());
    }
    page->Close();
    run(gptcollaboration::OnDisconnect(dataset, page));
    EXPECT_EQ(leaks(dir_, {kSession, kToken, kKey}), std::vector<std::string>{});
    EXPECT_TRUE(logged(dir_, "***"));
}

// The real server: bodies sent with another method to the modules' paths (the
// unknown-route line), and queries on every kind of path (the access line).
TEST_P(CredentialSweep, HttpPaths) {
    webhookWithCredentials();
    auto [server, err] = integratedServer::testing::TestServer::Start({.config = {{"nodeAllowHosts", "localhost"}}});
    ASSERT_FALSE(err) << err.Text();
    // The blanks after the colons and the comma matter: in the encoded body they become "+", which
    // the masked text expected at the end of this test contains.
    const std::string apiBody = R"({"client_id":"c","connect_id":"m","session": ")" + js(kSession) +
                                R"(", "token": ")" + js(kToken) + R"("})";
    const std::string gptBody = R"({"data":{"url":"http://127.0.0.1:9/r.cgi","session":")" + js(kSession) +
                                R"(","token":")" + js(kToken) + R"(","access_key":")" + js(kKey) +
                                R"(","messages":[]}})";
    // Names and order have to match the masked query expected at the end of this test.
    const std::string query = "?token=" + httpClient::QueryEscape(kToken) + "&sessionId=" +
                              httpClient::QueryEscape(kSession) + "&access_key=" + httpClient::QueryEscape(kKey) +
                              "&password=" + httpClient::QueryEscape(kPasswords[0]) + "&session_id=" +
                              httpClient::QueryEscape(kSession);
    struct Call {
        std::string method, target, body;
    };
    const std::vector<Call> calls = {
        {"PUT", "/api", httpClient::QueryEscape(apiBody)},
        {"PUT", "/gpt-content-send", httpClient::QueryEscape(gptBody)},
        {"DELETE", "/gpt-content-send", httpClient::QueryEscape("{'session':'" + sq(kSession) + "'}")},
        {"GET", "/api" + query, ""},
        {"POST", "/api" + query, httpClient::QueryEscape(apiBody)},
        {"POST", "/gpt-content-send" + query, "{}"},
        {"GET", "/gpt-collaboration" + query, ""},
        {"GET", "/nothing" + query, ""},
    };
    for (const auto& call : calls) {
        // Only the exchange itself is checked, not the status of the answer, which may differ by
        // peer and path.
        auto [reply, sendErr] = integratedServer::testing::HttpExchange(
            server->Port(), call.method, call.target, {{"x-zuziv-target", "PushMeeting"}}, call.body);
        EXPECT_FALSE(sendErr) << call.method << " " << call.target << ": " << sendErr.Text();
    }
    // The access line follows the answer: wait for one per call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts line ends, so a line still being written does not count yet; a log that doesn't exist
    // gives 0.
    auto accessLines = [&] {
        std::string log = slurp(dir_ / "http.log");
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    // On a timeout the loop simply ends, and the comparison of counts below reports what is
    // absent.
    while (accessLines() < calls.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server goes before the final look at the logs, so that they are read after it has
    // finished with them.
    server.reset();
    // Equality also catches surplus lines, such as a call logged twice or an entry split by a line
    // break.
    EXPECT_EQ(accessLines(), calls.size());
    EXPECT_EQ(leaks(dir_, {kSession, kToken, kKey, kPasswords[0]}), std::vector<std::string>{});
    // %7B is the encoded opening brace: the body is logged in the encoding it came in.
    EXPECT_TRUE(logged(dir_, "Unexpected route access. method: [PUT] url: [/api] body: [%7B"));
    // Decoded, this reads "session": "***", "token": "***"}. Both values are replaced whole while
    // the names and the punctuation around them stay encoded as sent.
    EXPECT_TRUE(logged(dir_, "%22session%22%3A+%22***%22%2C+%22token%22%3A+%22***%22%7D"));
    EXPECT_TRUE(logged(dir_, "?token=***&sessionId=***&access_key=***&password=***&session_id=***"));
}

// Four parameterized tests with five peers give twenty runs. A new Peer value needs an entry here
// as well as in name() and reply().
INSTANTIATE_TEST_SUITE_P(Peers, CredentialSweep,
                         ::testing::Values(Peer::Agrees, Peer::Refuses, Peer::Fails, Peer::Breaks, Peer::Garbles),
                         [](const auto& info) { return std::string(name(info.param)); });

// The configured passwords pass through the real binary's start-up in debug
// mode (every log written); it is ended once it has logged its configuration.
TEST(CredentialSweepStartUp, PasswordsReachNoLog) {
    fs::path root = fs::temp_directory_path() / ("brindle-sweep-start-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "data");
    // BRINDLE_BIN_DIR has to be set to the directory of the built binary. The copy places it in
    // bin beside data, where the configuration is written; its only argument is "debug", so no
    // path to that file is passed.
    fs::copy_file(fs::path(std::getenv("BRINDLE_BIN_DIR")) / "brindle", root / "bin" / "brindle");
    fs::path logDir = root / "log";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the binary starts.
    std::ofstream(root / "data" / "redudev.conf")
        << "LogDir=" << logDir.string() << "\nnodePort=0\nAllWebSocketLog=on\n"
        << "nodeBasicUser=alice\nnodeBasicPassword=" << kPasswords[0] << "\nnodeNTLMUser=bob\nnodeNTLMPassword="
        << kPasswords[1] << "\ngptProxyServer=127.0.0.1\ngptProxyServerPort=9\ngptProxyServerAuthUser=carol\n"
        << "gptProxyServerAuthPassword=" << kPasswords[2] << "\niceServerSharedSecret=" << kTurnSecret
        << "\niceServerCredentialTTL=none\n";

    std::vector<std::string> args{(root / "bin" / "brindle").string(), "debug"};
    std::vector<char*> argv;
    // Taken by reference, because argv stores pointers into the strings of args; args must not
    // change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn expects the argument list to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (root / "stdout").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order they are added, so descriptor 1 is already the file when 2 is made
    // a copy of it. The file lies outside logDir and serves as the message when the start-up
    // fails.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, 0 meaning success.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    bool signalled = false;
    // With WNOHANG the call gives 0 while the child runs. The loop therefore also ends if the
    // binary quits on its own, and signalled then stays false and fails the check below.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // Waits for the name of a setting, which remains readable when its value is masked. The
        // flag makes sure SIGTERM is sent only once.
        if (!signalled && slurp(logDir / "redudev.log").find("gptProxyServerAuthPassword") != std::string::npos) {
            kill(pid, SIGTERM);
            signalled = true;
        }
        // The 20 seconds cover start-up and orderly end together. SIGKILL can't be caught, so the
        // blocking waitpid after it returns and collects the child.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "brindle did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(signalled) << slurp(root / "stdout");
    // Searches for all four passwords, but only in the log directory: the configuration file
    // beside it holds them in plain text by design.
    EXPECT_EQ(leaks(logDir, kPasswords), std::vector<std::string>{});
    // Shows that the configuration was logged with the name kept and the value masked, so the
    // empty result above does not come from an empty log.
    EXPECT_TRUE(logged(logDir, "nodeNTLMPassword: ***"));
    fs::remove_all(root);
}

}  // namespace
