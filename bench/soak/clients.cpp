/*
 * Plays one client of a server from connecting to leaving, following a Plan that names the module,
 * the way it ends and how long it stays. Play opens the connection and picks the course: join,
 * stay and leave; go silent; stay idle; or break off during the HTTP upgrade. Once a client has
 * joined and stays, one coroutine writes while another reads, and both share a Conn without a
 * lock, so the executor must not run two of its handlers at once. Failures travel as exceptions up
 * to Play, which turns them into a line of text; an empty string means the plan went as expected.
 */
#include "clients.hpp"

#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brindle::soak {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
// For operations whose error is an expected outcome or is judged on the spot. Plain use_awaitable
// throws instead, and the exception ends up in Play.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

using Socket = websocket::stream<beast::tcp_stream>;

// Anything the server did that the plan did not expect.
struct Unexpected : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* pathOf(Module m) {
    switch (m) {
        case Module::Signaling: return "/signaling";
        case Module::Assistant: return "/gpt-collaboration";
        case Module::Vode: break;
    }
    return "/vode";
}

// An empty name means that no subprotocol is requested; open and dropHandshake then leave out the
// header.
const char* protocolOf(Module m) {
    switch (m) {
        case Module::Signaling: return "echo-protocol";
        case Module::Assistant: return "gpt-collaboration-protocol";
        case Module::Vode: break;
    }
    return "";
}

// Sends its joining messages and goes away without waiting for any answer.
bool blindConnect(const Plan& p) { return p.ending == Ending::Abrupt && p.variant % 3 == 2; }

std::string userOf(const Plan& p) {
    switch (p.module) {
        // A blind connect (abrupt, below) may register after the slot's next
        // page and would then replace it, as a newer connection of the user must.
        case Module::Signaling: return fmt::format("{}{}", blindConnect(p) ? "sx" : "su", p.slot);
        case Module::Assistant: return fmt::format("gu{}", p.slot);
        case Module::Vode: break;
    }
    // A leader is named after its meeting and an attendee after its slot, so meeting 3 has the one
    // presenter "vp3" whichever slot plays it.
    return p.leader ? fmt::format("vp{}", p.meeting) : fmt::format("va{}", p.slot);
}

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

std::string shortened(std::string text) {
    if (text.size() > 160) text = text.substr(0, 160) + "...";
    return text;
}

// One connection, shared by the task that writes and the task that reads.
struct Conn {
    explicit Conn(const asio::any_io_executor& ex) : ws(ex), readerDone(ex) {}
    Socket ws;
    beast::flat_buffer buffer;
    std::vector<std::string> peers;          // /signaling: the clients this one offers to
    std::deque<std::string> offersToAnswer;  // /signaling: who sent this one an offer
    // The flag carries the news and the timer only wakes a waiter: a cancel that comes before
    // anyone waits has no effect, while the flag remains.
    bool readerEnded = false;
    asio::steady_timer readerDone;  // cancelled when the reader ends
    const char* step = "connect";   // for the report when something goes wrong
    std::string last;               // the last message read, for the same
};

// The text is not copied, so it must live until the write completes. The stream allows one write
// at a time, which is why the reader only queues offers and leaves the answering to the writing
// task.
awaitable<void> send(Conn& c, const std::string& text) {
    co_await c.ws.async_write(asio::buffer(text), use_awaitable);
}

awaitable<std::string> receive(Conn& c) {
    // async_read appends to the buffer, so the previous message has to go first.
    c.buffer.clear();
    co_await c.ws.async_read(c.buffer, use_awaitable);
    c.last = beast::buffers_to_string(c.buffer.data());
    co_return c.last;
}

// Reads until a message has `piece`; a refusal on the way is unexpected.
awaitable<std::string> readUntil(Conn& c, std::string_view piece) {
    // The wanted piece is looked for before a refusal, and other messages on the way are dropped.
    // There is no time limit here: the deadline on the stream makes the read fail when the message
    // does not come.
    for (;;) {
        std::string text = co_await receive(c);
        if (contains(text, piece)) co_return text;
        if (contains(text, R"("RECEIVE_ERROR")") || contains(text, R"("result":"ng")") ||
            contains(text, R"("status":"ng")")) {
            throw Unexpected(shortened(text));
        }
    }
}

awaitable<void> open(Conn& c, const Target& t, const Plan& p) {
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), t.port);
    co_await beast::get_lowest_layer(c.ws).async_connect(server, use_awaitable);
    std::string protocol = protocolOf(p.module);
    // Has to be set before the handshake, which calls it on the upgrade request. It keeps its own
    // copy of the protocol name.
    c.ws.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& req) {
        req.set(http::field::user_agent, "soak");
        if (!protocol.empty()) req.set(http::field::sec_websocket_protocol, protocol);
    }));
    std::string host = fmt::format("127.0.0.1:{}", t.port);
    std::string path = pathOf(p.module);
    co_await c.ws.async_handshake(host, path, use_awaitable);
}

// ---- authenticating and joining -----------------------------------------------

std::string vodeAuth(const Plan& p) {
    return fmt::format(R"({{"type":"SEND_AUTH_INFO","payload":{{"sessionId":"vs-{}","token":"t"}}}})", userOf(p));
}

std::string vodeJoin(const Plan& p) {
    return fmt::format(R"({{"type":"DocumentViewer/Meeting/SEND_MEETING_INFO","payload":{{"module":"vw","id":"V{}"}}}})",
                       p.meeting);
}

// A role other than chair and normal puts the client in no list; its meeting
// may then go while it stays, and it takes no part in offers.
bool guest(const Plan& p) { return !p.leader && p.variant % 5 == 4; }

std::string signalingConnect(const Plan& p) {
    const char* role = p.leader ? "chair" : (guest(p) ? "guest" : "normal");
    // The metadata is JSON inside a JSON string, hence the escaped quotes.
    return fmt::format(
        R"({{"action":"connect","connect_id":"R{}","user_id":"{}","role":"{}","metadata":"{{\"session\":\"s{}\",\"token\":\"t\"}}"}})",
        p.meeting, userOf(p), role, p.slot);
}

std::string assistantConnect(const Plan& p) {
    std::string user = userOf(p);
    return fmt::format(R"({{"action":"connect","user_id":"{}","session_id":"gs-{}"}})", user, user);
}

// The first message of each module, and for /vode the join behind it.
std::vector<std::string> joiningMessages(const Plan& p) {
    // The order matters: join sends the /vode pair one by one and waits between them, while a
    // blind connect sends the whole list in a row.
    switch (p.module) {
        case Module::Signaling: return {signalingConnect(p)};
        case Module::Assistant: return {assistantConnect(p)};
        case Module::Vode: break;
    }
    return {vodeAuth(p), vodeJoin(p)};
}

awaitable<void> joinSignaling(Conn& c, const Plan& p) {
    std::string connect = signalingConnect(p);
    co_await send(c, connect);
    co_await readUntil(c, R"("result":"ok","type":"connect"})");
    // A guest leaves with peers empty, so act trades no candidates for it and leaveCleanly sends
    // no stop_webrtc.
    if (guest(p)) co_return;
    std::string ask = R"({"action":"get_offerable_clients","taskID":"soak"})";
    co_await send(c, ask);
    std::string reply = co_await readUntil(c, R"("type":"get_offerable_clients")");
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    // Parsing without exceptions gives a discarded value for bad JSON, which is no object. A
    // missing key reads as null and so fails the array test.
    if (!parsed.is_object() || !parsed["offerTo"].is_array()) throw Unexpected(shortened(reply));
    for (const auto& peer : parsed["offerTo"]) {
        // Three peers at most, which bounds the offers each newcomer adds to a large meeting.
        if (peer.is_string() && c.peers.size() < 3) c.peers.push_back(peer.get<std::string>());
    }
    for (const auto& peer : c.peers) {
        std::string offer = fmt::format(R"({{"action":"offer","client_id":"{}","data":{{"sdp":"v=0"}}}})", peer);
        co_await send(c, offer);
        std::string started = fmt::format(R"({{"action":"webrtc_started","client_id":"{}"}})", peer);
        co_await send(c, started);
    }
}

awaitable<void> join(Conn& c, const Plan& p) {
    std::vector<std::string> messages = joiningMessages(p);
    switch (p.module) {
        case Module::Vode:
            // The join message goes out only after the login is confirmed.
            co_await send(c, messages[0]);
            co_await readUntil(c, R"({"type":"RECEIVE_AUTH_INFO"})");
            co_await send(c, messages[1]);
            co_await readUntil(c, R"("type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO")");
            break;
        case Module::Signaling: co_await joinSignaling(c, p); break;
        case Module::Assistant:
            co_await send(c, messages[0]);
            co_await readUntil(c, R"({"status":"ok"})");
            break;
    }
}

// ---- staying in the meeting ----------------------------------------------------

// Reads everything until the connection ends; remembers offers to answer.
awaitable<void> reader(std::shared_ptr<Conn> c, Module module) {
    // Reading has to go on for every module, even where the messages are dropped: Beast answers
    // pings and close frames only while a read is under way. The shared pointer keeps the Conn
    // alive until the last read has returned.
    for (;;) {
        c->buffer.clear();
        auto [ec, n] = co_await c->ws.async_read(c->buffer, kTuple);
        if (ec) break;
        if (module != Module::Signaling) continue;
        std::string text = beast::buffers_to_string(c->buffer.data());
        if (!contains(text, R"("type":"offer")")) continue;
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed["client_id"].is_string()) {
            c->offersToAnswer.push_back(parsed["client_id"].get<std::string>());
        }
    }
    // Set before the cancel, so that a waiter woken by it finds the flag.
    c->readerEnded = true;
    c->readerDone.cancel();
}

// What a page does every tick while it stays: the presenter moves the pointer,
// attendees ask for the view now and then, signalling clients answer offers and
// trade candidates.
awaitable<void> act(Conn& c, const Plan& p, int tick) {
    std::string message;
    switch (p.module) {
        case Module::Vode:
            if (p.leader) {
                message = fmt::format(
                    R"({{"type":"PresenterPointer/SEND_CHANGE_POINTER_POSITION","payload":{{"position":{{"x":{},"y":1}}}}}})",
                    tick);
            } else if (tick % 10 == 5) {
                message = R"({"type":"DocumentViewer/Meeting/SEND_GET_SYNC_DATA","payload":{}})";
            }
            break;
        case Module::Signaling:
            // The reader may queue further offers while an answer is being sent; the loop picks
            // these up too. Each offer is removed before the send suspends.
            while (!c.offersToAnswer.empty()) {
                std::string answer = fmt::format(R"({{"action":"answer","client_id":"{}","data":{{"sdp":"a"}}}})",
                                                 c.offersToAnswer.front());
                c.offersToAnswer.pop_front();
                co_await send(c, answer);
            }
            // The test for peers also keeps the modulo below from dividing by zero.
            if (!c.peers.empty() && tick % 3 == 0) {
                message = fmt::format(R"({{"action":"exchange_candidate","client_id":"{}","data":{{"candidate":"c{}"}}}})",
                                      c.peers[static_cast<size_t>(tick) % c.peers.size()], tick);
            }
            break;
        case Module::Assistant: break;
    }
    if (!message.empty()) co_await send(c, message);
}

awaitable<void> stay(Conn& c, const Plan& p) {
    asio::steady_timer tick(c.ws.get_executor());
    auto until = std::chrono::steady_clock::now() + p.hold;
    // Waits first and acts afterwards: a hold of one second gives about ten ticks, and a hold of
    // zero sends nothing. The reader ending during this time means the server hung up on a client
    // that meant to stay.
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        tick.expires_after(100ms);
        co_await tick.async_wait(kTuple);
        if (c.readerEnded) throw Unexpected("the server ended the connection");
        co_await act(c, p, n);
    }
}

// ---- endings -------------------------------------------------------------------

void resetSocket(Conn& c) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of a FIN.
    // Errors are ignored, since the socket may already be closed.
    auto& socket = beast::get_lowest_layer(c.ws).socket();
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

awaitable<void> waitForReader(Conn& c) {
    // Sleeps until the reader cancels the timer, and looks at the flag again after a second at the
    // latest. An expiry and a cancel are treated alike; only the flag ends the loop.
    while (!c.readerEnded) {
        c.readerDone.expires_after(1s);
        co_await c.readerDone.async_wait(kTuple);
    }
}

awaitable<void> leaveCleanly(Conn& c, const Plan& p) {
    if (p.module == Module::Signaling && !c.peers.empty()) {
        std::string stop = fmt::format(R"({{"action":"stop_webrtc","client_id":"{}","reconnect":false}})", c.peers[0]);
        co_await send(c, stop);
    }
    // Variants 0, 3, 6 and so on announce their exit first; the others go straight to the close
    // frame.
    if (p.module == Module::Vode && p.variant % 3 == 0) {
        std::string exit = R"({"type":"DocumentViewer/Meeting/SEND_EXIT","payload":{}})";
        co_await send(c, exit);
    }
    websocket::close_reason normal(websocket::close_code::normal);
    // The close may run beside the reader's pending read, which then fails and ends the reader.
    auto [ec] = co_await c.ws.async_close(normal, kTuple);
    if (ec) throw Unexpected(fmt::format("close: {}", ec.message()));
}

void leaveAbruptly(Conn& c, const Plan& p) {
    // Of the abrupt variants, remainder 2 has already left as a blind connect. Remainder 1 ends
    // with a FIN and remainder 0 with a reset.
    if (p.variant % 3 == 1) {
        // A plain FIN: the page's process went away without a close frame.
        boost::system::error_code ignored;
        beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(c.ws).socket().close(ignored);
        return;
    }
    resetSocket(c);
}

// Joins, stays, then leaves as planned, with a reader beside it all along.
awaitable<void> joinStayLeave(const std::shared_ptr<Conn>& c, const Plan& p) {
    if (blindConnect(p)) {
        // Gone while the server still asks the back end about it.
        for (const auto& message : joiningMessages(p)) co_await send(*c, message);
        // Comes right after the writes, with no reader started, so there is nothing to wait for.
        resetSocket(*c);
        co_return;
    }
    c->step = "join";
    co_await join(*c, p);
    // Started only after the join, which reads its answers itself: a stream allows one read at a
    // time.
    asio::co_spawn(c->ws.get_executor(), reader(c, p.module), asio::detached);
    c->step = "stay";
    co_await stay(*c, p);
    c->step = "leave";
    if (p.ending == Ending::Clean) {
        co_await leaveCleanly(*c, p);
    } else {
        leaveAbruptly(*c, p);
    }
    // By now the socket is closed, so the pending read fails soon. Waiting for it means that a
    // finished plan leaves no coroutine behind.
    co_await waitForReader(*c);
}

// Never reads again after joining: the server's pong deadline must end it.
awaitable<void> goSilent(Conn& c, const Plan& p, const Target& t) {
    c.step = "join";
    // No reader is started after this, and without a read Beast sends no pong.
    co_await join(c, p);
    c.step = "silent";
    asio::steady_timer wait(c.ws.get_executor());
    // With a pongWait of 3 s the client starts to read again after 4.5 s, and the server's end of
    // the connection must show within 5 s more.
    wait.expires_after(t.pongWait + 1500ms);
    co_await wait.async_wait(use_awaitable);
    // Messages queued before the server gave up may still be waiting; then the end.
    beast::get_lowest_layer(c.ws).expires_after(5s);
    for (;;) {
        c.buffer.clear();
        auto [ec, n] = co_await c.ws.async_read(c.buffer, kTuple);
        // Only running into the deadline is a failure. Any other error means the connection has
        // ended, which is what the plan wants.
        if (ec == beast::error::timeout) throw Unexpected("the server kept a client that answered no ping");
        if (ec) co_return;
    }
}

// Sends nothing after the upgrade: the server says AUTH_TIMEOUT and closes.
awaitable<void> stayIdle(Conn& c) {
    c.step = "idle";
    co_await readUntil(c, "AUTH_TIMEOUT");
    c.buffer.clear();
    auto [ec, n] = co_await c.ws.async_read(c.buffer, kTuple);
    // closed is the error for a proper close frame, so a server that just drops the TCP connection
    // here is reported.
    if (ec != websocket::error::closed) throw Unexpected(fmt::format("after AUTH_TIMEOUT: {}", ec.message()));
}

// Drops the TCP connection somewhere in the HTTP upgrade.
awaitable<void> dropHandshake(const Target& t, const Plan& p) {
    // Uses a bare stream and not the Conn, so it sets a time limit of its own. Errors are thrown
    // to Play.
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(10s);
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), t.port);
    co_await stream.async_connect(server, use_awaitable);
    // Tests the first character, which is the terminator for an empty name. The header line brings
    // its own line end, so the request closes with a blank line with or without it.
    std::string protocol = *protocolOf(p.module) ? fmt::format("Sec-WebSocket-Protocol: {}\r\n", protocolOf(p.module)) : "";
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
        pathOf(p.module), t.port, protocol);
    switch (p.variant % 4) {
        case 0: break;  // connected, never wrote
        // Half a request, cut before the closing blank line, then written by the case below.
        case 1: request.resize(request.size() / 2); [[fallthrough]];
        case 2: co_await asio::async_write(stream, asio::buffer(request), use_awaitable); break;
        case 3: {
            // Upgraded, then gone before the first frame.
            co_await asio::async_write(stream, asio::buffer(request), use_awaitable);
            std::string response;
            co_await asio::async_read_until(stream, asio::dynamic_buffer(response), "\r\n\r\n", use_awaitable);
            // Searching backwards from position 0 can match only at the start, so this tests the
            // beginning of the status line.
            if (response.rfind("HTTP/1.1 101", 0) != 0) throw Unexpected(shortened(response));
            break;
        }
    }
    boost::system::error_code ignored;
    // Variants 1 and 3 (half a request, or upgraded) end with a FIN; 0 and 2 (nothing written, or
    // a whole request) end with a reset.
    if (p.variant % 2 == 1) {
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
        stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    stream.socket().close(ignored);
}

}  // namespace

const char* Name(Module module) {
    switch (module) {
        case Module::Signaling: return "signaling";
        case Module::Assistant: return "gpt";
        case Module::Vode: break;
    }
    return "vode";
}

const char* Name(Ending ending) {
    switch (ending) {
        case Ending::Abrupt: return "abrupt";
        case Ending::Handshake: return "handshake";
        case Ending::Silent: return "silent";
        case Ending::Idle: return "idle";
        case Ending::Clean: break;
    }
    return "clean";
}

// Target and plan are taken by value, because a coroutine keeps its parameters while references
// could outlive what the caller passed. It returns an empty string on success and the report of
// what went wrong otherwise.
awaitable<std::string> Play(Target target, Plan plan) {
    auto executor = co_await asio::this_coro::executor;
    auto c = std::make_shared<Conn>(executor);
    std::string reason;
    try {
        if (plan.ending == Ending::Handshake) {
            co_await dropHandshake(target, plan);
            co_return std::string();
        }
        // However the server behaves, no client outlives its plan by much.
        beast::get_lowest_layer(c->ws).expires_after(plan.hold + target.pongWait + 20s);
        // Runs under the stream's deadline, as do the courses below; goSilent later replaces it
        // with a shorter one.
        co_await open(*c, target, plan);
        switch (plan.ending) {
            case Ending::Idle: co_await stayIdle(*c); break;
            case Ending::Silent: co_await goSilent(*c, plan, target); break;
            default: co_await joinStayLeave(c, plan); break;
        }
        co_return std::string();
    } catch (const boost::system::system_error& e) {
        reason = e.code().message();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // Reached only after an exception. Closing the socket also makes the pending read of a running
    // reader fail, so that it lets go of the Conn.
    resetSocket(*c);
    std::string after = c->last.empty() ? "" : fmt::format(" (after {})", shortened(c->last));
    // Reads for example "signaling/abrupt stay: the server ended the connection", followed by the
    // last message that receive kept, if there is one.
    co_return fmt::format("{}/{} {}: {}{}", Name(plan.module), Name(plan.ending), c->step, reason, after);
}

}  // namespace brindle::soak
