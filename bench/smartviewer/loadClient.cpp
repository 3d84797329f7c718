/*
 * Opens WebSocket connections to a server on loopback and measures how long a pointer message
 * takes from a presenter to the attendees of its meeting. Connect posts each connection to one of
 * the worker threads, where it upgrades, authenticates and joins; its handlers run on that thread,
 * so neither it nor the thread's tally needs a lock. Presenters write their send time into the
 * message and attendees subtract it from the time of receipt, which works because both share one
 * process and one clock. The main thread steers through the atomics of Control and takes results
 * with Collect, which has to come before Stop.
 */
#include "loadClient.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <tuple>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "brindle/internal/websocket/wsFrames.hpp"

namespace loadtool {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
// Awaited operations hand back their error code as the first tuple element instead of throwing, so
// the code around each call decides what a failure means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const Clock::time_point kEpoch = Clock::now();

// Microseconds since the tool started: the send time a pointer message carries
// in "x", small enough to stay exact through the server's doubles.
int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - kEpoch).count();
}

// A client frame: FIN, the opcode, the length, and a zero mask key (which
// leaves the payload as it is while the frame stays a masked one).
void appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
    static constexpr std::array<uint8_t, 4> kZeroKey{};
    const auto header =
        brindle::integratedServer::EncodeFrameHeader(static_cast<uint8_t>(0x80 | opcode), payload.size(), &kZeroKey);
    out.append(reinterpret_cast<const char*>(header.bytes.data()), header.size);
    out.append(payload);
}

// The integer after `key`, or false when there is none.
bool numberAfter(std::string_view text, std::string_view key, int64_t& value) {
    // Only the first occurrence of the key counts, and the number must follow it directly, since
    // from_chars skips no blanks. A minus sign is accepted and parsing stops at the first
    // character that does not belong: "y":-1} gives -1.
    auto at = text.find(key);
    if (at == std::string_view::npos) return false;
    const char* first = text.data() + at + key.size();
    return std::from_chars(first, text.data() + text.size(), value).ec == std::errc();
}

}  // namespace

class Connection;

// While the thread runs, tally and connections are touched only by handlers on io, which takes the
// place of a lock. The thread has to be joined before a Worker is destroyed, as destroying a
// joinable std::thread terminates the program.
struct Workers::Worker {
    asio::io_context io{1};
    asio::ssl::context* tls = nullptr;  // wss:// when set
    // Keeps run() from returning while no connection has been posted yet.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Tally tally;
    std::vector<std::unique_ptr<Connection>> connections;  // after io: they close while it exists
    std::thread thread;
};

class Connection {
public:
    Connection(Workers::Worker& worker, Control& control, std::string user, std::string meeting, bool presenter,
               double phase)
        : worker_(worker), control_(control), socket_(worker.io), timer_(worker.io), user_(std::move(user)),
          meeting_(std::move(meeting)), presenter_(presenter), phase_(phase) {
        out_.reserve(1024);
        sending_.reserve(1024);
        if (worker.tls) tls_.emplace(socket_, *worker.tls);
    }

    void Start(uint16_t port) { asio::co_spawn(worker_.io, open(port), asio::detached); }

private:
    // Moves only forward: each of the first two text frames without an error advances it by one
    // step, and Ended is final.
    enum class State { Authenticating, Joining, Joined, Ended };
    // Sums for one read, so that the atomics shared by the threads are touched once per read and
    // not once per notice.
    struct Counts {
        uint64_t pointer = 0, measured = 0;
    };

    // Calls fn with the stream the connection speaks WebSocket over.
    template <class Fn>
    auto onStream(Fn&& fn) {
        // Both returns must deduce to one type, so fn has to give the same result type for the TLS
        // stream as for the plain socket.
        if (tls_) return fn(*tls_);
        return fn(socket_);
    }

    awaitable<void> open(uint16_t port) {
        tcp::endpoint server{asio::ip::make_address("127.0.0.1"), port};
        auto [ec] = co_await socket_.async_connect(server, kTuple);
        if (ec) co_return fail();
        socket_.set_option(tcp::no_delay(true), ec);  // a browser's small frames go out at once
        if (tls_) {
            std::tie(ec) = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
            if (ec) co_return fail();
        }
        std::string request = fmt::format(
            "GET /vode HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "User-Agent: smartviewer_load\r\n\r\n",
            port);
        auto [wec, wn] = co_await onStream([&](auto& s) { return asio::async_write(s, asio::buffer(request), kTuple); });
        if (wec || !co_await readUpgradeAnswer()) co_return fail();
        send(fmt::format(R"({{"type":"SEND_AUTH_INFO","payload":{{"sessionId":"sid-{}","token":"t"}}}})", user_));
        // Returns at once: its handlers go on reading while this coroutine presents. Frames that
        // came along with the upgrade answer are still in in_ and are parsed after the next bytes
        // arrive.
        read();
        if (presenter_) co_await present();
    }

    // Reads up to the end of the answer's header; what follows it stays in the buffer.
    awaitable<bool> readUpgradeAnswer() {
        for (;;) {
            auto [ec, n] = co_await onStream(
                [&](auto& s) { return s.async_read_some(asio::buffer(in_ + have_, sizeof in_ - have_), kTuple); });
            if (ec) co_return false;
            have_ += n;
            std::string_view seen(in_, have_);
            auto end = seen.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                // A header that fills the buffer without ending is given up, as there is no room
                // left to read into.
                if (have_ == sizeof in_) co_return false;
                continue;
            }
            bool upgraded = seen.starts_with("HTTP/1.1 101");
            consume(end + 4);
            co_return upgraded;
        }
    }

    // Sends pointer positions at the steered rate; "y" is the sequence number of a
    // measured message and -1 for one of the warm-up. After idling, the first one
    // waits for the presenter's phase, a fraction of the period.
    awaitable<void> present() {
        // The loop tests for Ended but not for Joined: if the phase leaves Idle early, pointers go
        // out before the meeting is joined.
        auto next = Clock::now();
        int64_t seq = 0;
        char text[192];
        bool sending = false;
        while (!control_.stop && state_ != State::Ended) {
            // Phase and rate are read once per turn, so that one message and the wait after it
            // follow the same values even if the main thread changes them meanwhile.
            Phase phase = control_.phase;
            double rate = control_.rate;
            if (phase == Phase::Idle || rate <= 0) {
                timer_.expires_after(std::chrono::milliseconds(2));
                co_await timer_.async_wait(kTuple);
                // Moves the schedule along while idle; otherwise the idle time would count as
                // missed messages and be sent in one burst.
                next = Clock::now();
                sending = false;
                continue;
            }
            if (!sending) {
                sending = true;
                // At rate 20 and phase 0.25 the first message is due 0.25 / 20 s = 12.5 ms after
                // idling and the later ones every 50 ms, which spreads the presenters over the
                // period.
                next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_ / rate));
                timer_.expires_at(next);
                co_await timer_.async_wait(kTuple);
                // Goes round again to read the phase afresh, as it may have changed during the
                // wait.
                continue;
            }
            bool measured = phase == Phase::Measure;
            // size counts the untruncated output, but two 20-character numbers still leave the
            // text below 140 bytes, so it is also the number of bytes in the buffer.
            auto written = fmt::format_to_n(
                text, sizeof text,
                R"({{"type":"PresenterPointer/SEND_CHANGE_POINTER_POSITION","payload":{{"position":{{"x":{},"y":{}}}}}}})",
                nowMicros(), measured ? seq++ : -1);
            send({text, written.size});
            if (measured) {
                ++worker_.tally.sent;
                control_.measuredSent.fetch_add(1, std::memory_order_relaxed);
            }
            // Advances from the planned time and not from now, so a late wake-up does not lower
            // the rate: at 50 per second, waking 5 ms late shortens the next wait from 20 to 15
            // ms. When the plan is already past, the timer completes at once and the loop catches
            // up.
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
            timer_.expires_at(next);
            co_await timer_.async_wait(kTuple);
        }
    }

    // One read is pending at a time, and there is always room for it: what parseFrames leaves
    // behind is less than one frame that fits the buffer.
    void read() {
        onStream([&](auto& s) {
            s.async_read_some(asio::buffer(in_ + have_, sizeof in_ - have_),
                              [this](boost::system::error_code ec, size_t n) { onRead(ec, n); });
        });
    }

    void onRead(boost::system::error_code ec, size_t n) {
        if (ec) return fail();
        have_ += n;
        int64_t now = nowMicros();  // one receipt time for everything this read brought
        Counts counts;
        consume(parseFrames(now, counts));
        if (counts.pointer > 0) control_.pointerReceived.fetch_add(counts.pointer, std::memory_order_relaxed);
        if (counts.measured > 0) control_.measuredReceived.fetch_add(counts.measured, std::memory_order_relaxed);
        if (state_ != State::Ended) read();
    }

    // Handles every whole frame in the buffer; returns the bytes used.
    size_t parseFrames(int64_t now, Counts& counts) {
        // First drops the rest of an oversized frame. With a 20000-byte payload the frame has
        // 20004 bytes; if 8192 are there, skip_ becomes 11812, a full read lowers it to 3620, and
        // the next frame starts 3620 bytes into the read after that.
        size_t pos = std::min<size_t>(skip_, have_);
        skip_ -= pos;
        while (state_ != State::Ended) {
            auto* p = reinterpret_cast<const uint8_t*>(in_ + pos);
            size_t avail = have_ - pos, header = 2;
            if (avail < 2) break;
            // The top bit is the mask flag and not part of the length. 126 and 127 announce a
            // length in the next two or eight bytes, high byte first: 0x01 0x2c after 126 makes
            // 300.
            uint64_t length = p[1] & 0x7f;
            if (length == 126) {
                if (avail < 4) break;
                length = (uint64_t{p[2]} << 8) | p[3];
                header = 4;
            } else if (length == 127) {
                if (avail < 10) break;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
                header = 10;
            }
            if (header + length > sizeof in_) {  // larger than the buffer: not a message we look into
                skip_ = header + length - avail;
                return have_;
            }
            if (avail < header + length) break;
            // The payload is a view into in_, valid only until onRead consumes the parsed bytes.
            // onFrame may end the connection, which the loop condition then notices.
            onFrame(p[0] & 0x0f, std::string_view(in_ + pos + header, length), now, counts);
            pos += header + length;
        }
        return pos;
    }

    void onFrame(int opcode, std::string_view payload, int64_t now, Counts& counts) {
        switch (opcode) {
            case 0x8: return fail();
            // A pong has to carry the payload of its ping.
            case 0x9: return sendFrame(0xA, payload);
            case 0x1: break;
            default: return;  // pongs, and continuations of messages too long to be pointer notices
        }
        if (state_ == State::Joined) {
            if (!presenter_) onNotice(payload, now, counts);
            return;
        }
        // Any text frame without this word counts as the positive answer to the step under way, so
        // the error test comes before the state advances.
        if (payload.find("RECEIVE_ERROR") != std::string_view::npos) return fail();
        if (state_ == State::Authenticating) {
            state_ = State::Joining;
            send(fmt::format(
                R"({{"type":"DocumentViewer/Meeting/SEND_MEETING_INFO","payload":{{"module":"vw","id":"{}"}}}})",
                meeting_));
        } else {
            state_ = State::Joined;
            ++control_.joined;
        }
    }

    // A message lacking either number is no pointer notice and is not counted. One from the
    // warm-up (y is -1) counts in pointer only. Sent at 1498200 and read at 1500000, a measured
    // one adds a latency of 1800 microseconds.
    void onNotice(std::string_view payload, int64_t now, Counts& counts) {
        int64_t sent = 0, seq = 0;
        if (!numberAfter(payload, R"("x":)", sent) || !numberAfter(payload, R"("y":)", seq)) return;
        ++counts.pointer;
        if (seq < 0) return;
        worker_.tally.latency.Add(now - sent);
        ++worker_.tally.received;
        ++counts.measured;
    }

    void send(std::string_view text) { sendFrame(0x1, text); }

    // Frames queue behind a write in flight and leave together when it completes.
    void sendFrame(uint8_t opcode, std::string_view payload) {
        appendFrame(out_, opcode, payload);
        if (!writing_) flush();
    }

    void flush() {
        writing_ = true;
        // sending_ must stay unchanged until the write completes, so new frames gather in out_
        // meanwhile. Swapping also keeps the capacity of both strings, which spares allocations
        // once they have grown.
        std::swap(out_, sending_);
        out_.clear();
        onStream([&](auto& s) {
            asio::async_write(s, asio::buffer(sending_), [this](boost::system::error_code ec, size_t) {
                writing_ = false;
                if (ec) return fail();
                if (!out_.empty()) flush();
            });
        });
    }

    void consume(size_t n) {
        // n must not exceed have_, or the unsigned difference wraps. The two ranges may overlap,
        // hence memmove.
        std::memmove(in_, in_ + n, have_ - n);
        have_ -= n;
    }

    void fail() {
        // Closing the socket makes the pending read and write come back with an error and call
        // this again; the check keeps the connection from being counted twice.
        if (state_ == State::Ended) return;
        state_ = State::Ended;
        if (!control_.stop) ++control_.failed;
        boost::system::error_code ignored;
        socket_.close(ignored);
        // Wakes a presenter that waits for its next message, so that its loop sees Ended.
        timer_.cancel();
    }

    Workers::Worker& worker_;
    Control& control_;
    // Declared before tls_, which keeps a reference to it.
    tcp::socket socket_;
    std::optional<asio::ssl::stream<tcp::socket&>> tls_;
    asio::steady_timer timer_;
    std::string user_, meeting_;
    bool presenter_;
    double phase_;
    State state_ = State::Authenticating;
    char in_[8192];
    size_t have_ = 0;
    uint64_t skip_ = 0;  // bytes still to come of a frame that did not fit
    std::string out_, sending_;
    bool writing_ = false;
};

Workers::Workers(int threads, Control& control, const std::string& caFile) : control_(control) {
    if (!caFile.empty()) {
        // TLS 1.3 only, the server's certificate checked against the test CA.
        tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        tls_->load_verify_file(caFile);
        tls_->set_verify_mode(asio::ssl::verify_peer);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_3_VERSION);
    }
    for (int i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        // The worker lives on the heap, so the reference the thread holds stays valid while the
        // vector grows. tls has to be set before the thread starts.
        Worker& w = *workers_.back();
        w.tls = tls_.get();
        w.thread = std::thread([&w] { w.io.run(); });
    }
}

Workers::~Workers() { Stop(); }

// Places connections round robin: with 4 threads, index 6 goes to worker 2; there must be at least
// one thread. It returns before the connection is open, and the outcome shows in the joined and
// failed counters of Control.
void Workers::Connect(int index, uint16_t port, std::string user, std::string meeting, bool presenter, double phase) {
    Worker& w = *workers_[static_cast<size_t>(index) % workers_.size()];
    asio::post(w.io, [&w, this, port, user = std::move(user), meeting = std::move(meeting), presenter,
                      phase]() mutable {
        w.connections.push_back(
            std::make_unique<Connection>(w, control_, std::move(user), std::move(meeting), presenter, phase));
        w.connections.back()->Start(port);
    });
}

// Each thread swaps out its own tally between two handlers, while the caller waits. The threads
// are asked one after another, so the tallies are not of one instant. After Stop no thread would
// run the posted handler and the wait would not end; the same holds for a call from a worker
// thread.
Tally Workers::Collect() {
    Tally all;
    for (auto& w : workers_) {
        std::promise<Tally> taken;
        asio::post(w->io, [&] { taken.set_value(std::exchange(w->tally, Tally{})); });
        all.Merge(taken.get_future().get());
    }
    return all;
}

// stop is set first so that connections ending from here on do not count as failed. Every
// io_context is stopped before the first join, so the threads wind down side by side. A second
// call, as from the destructor, finds nothing left to join.
void Workers::Stop() {
    control_.stop = true;
    for (auto& w : workers_) {
        w->work.reset();
        w->io.stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
}

}  // namespace loadtool
