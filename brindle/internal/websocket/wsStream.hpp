#pragma once

// Internal to the WebSocket connection: the server's side of the protocol
// over the corking layer: it answers the upgrade (Accept, with Beast's HTTP
// writer), then reads the client's frames and writes the control frames.
// The writer (wsWriter) writes the data frames beside it through the same
// layer, which lets whole writes through one at a time.
//
// What an idle connection holds is the header read that waits for the next
// frame: a few bytes here and the pending read, no read buffer. A message is
// read straight into the text the module gets.
//
// Failures are those of Beast's stream, with the same closing: a frame that
// breaks the protocol gets a close frame with 1002 (1009 for a message over
// the limit, 1007 for text that is not UTF-8, as soon as a piece of it cannot
// be), the peer's close gets a close frame with its status (1000 when it named
// none); either way the connection is then torn down (TLS close_notify, the
// TCP shutdown) and the read fails with the cause. A peer over its message
// budget gets 1008 the same way (MessageRateExceeded). The close wait bounds
// all of it: the host closes the socket once it is over (ClosingBegun).
//
// What the connection has to send is counted here in bytes (Outgoing): the
// writer's messages from the moment they are queued, and every control frame,
// until the socket has taken them. Each control frame is a write under the
// host's write deadline like a batch of messages (WriteBegun, WriteEnded).
// Pongs: at most one is being written and at most one waits behind it; a ping
// that comes meanwhile replaces the waiting pong's payload (RFC 6455 lets a
// pong answer only the latest ping), so a peer that pings and never reads
// holds two pongs at most. Reading pauses, at the next frame header, while a
// pong waits or the outgoing bytes are over their bound, and goes on once the
// socket has taken enough: a peer that does not read what it is sent cannot
// make the connection hold more, and its write deadline ends it.
//
// Strand-only, like the layer (but for AddOutgoing and Outgoing); the
// handlers keep the connection alive.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/write.hpp>

#include "brindle/internal/websocket/streams.hpp"
#include "brindle/internal/websocket/corkLayer.hpp"
#include "brindle/internal/websocket/wsFrames.hpp"

namespace brindle::integratedServer {

// What the stream tells its connection. Called on the connection's io thread.
class readerHost {
public:
    // Keeps the connection, and with it the stream, alive while a write is pending.
    virtual std::shared_ptr<void> Owner() = 0;
    // A control frame's write is under way, or no longer: the same write
    // deadline as the writer's batches (writerHost has the same two calls, and
    // a connection serves both with one count of the writes under way).
    virtual void WriteBegun() = 0;
    virtual void WriteEnded() = 0;
    virtual void PongReceived() = 0;
    // A close frame is on its way: the closing handshake has begun and the
    // close wait runs from now. `why` is the read's coming failure (none when
    // this side closes).
    virtual void ClosingBegun(const boost::system::error_code& why) = 0;

protected:
    ~readerHost() = default;
};

template <class Stream>
class wsStream {
public:
    using executor_type = typename corkLayer<Stream>::executor_type;
    using close_code = boost::beast::websocket::close_code;
    using pausedRead = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    template <class... Args>
    explicit wsStream(readerHost& host, Args&&... args) : layer_(std::forward<Args>(args)...), host_(host) {}
    wsStream(const wsStream&) = delete;
    wsStream& operator=(const wsStream&) = delete;

    executor_type get_executor() noexcept { return layer_.get_executor(); }
    corkLayer<Stream>& next_layer() noexcept { return layer_; }
    const corkLayer<Stream>& next_layer() const noexcept { return layer_; }

    // Until a close frame is sent or on its way; then no data frame may follow.
    bool is_open() const noexcept { return !closeSent_; }
    void read_message_max(uint64_t bytes) noexcept { messageMax_ = bytes; }
    // Reading pauses while more than this many bytes wait to be sent.
    void outgoing_max(size_t bytes) noexcept { outgoingMax_ = bytes; }
    // Messages the peer may send per second; 0: no budget.
    void message_rate(uint32_t perSecond) noexcept { budget_.Set(perSecond); }

    // The writer's messages, from any thread: bytes queued to be sent.
    void AddOutgoing(size_t bytes) noexcept { outgoing_.fetch_add(bytes, std::memory_order_relaxed); }
    // The writer's: bytes written or let go; reading goes on once under the bound.
    void TakeOutgoing(size_t bytes) {
        outgoing_.fetch_sub(bytes, std::memory_order_relaxed);
        resumeReading();
    }
    // Bytes queued or being written that the socket has not taken yet. Any thread.
    size_t Outgoing() const noexcept { return outgoing_.load(std::memory_order_relaxed); }

    // Closes the socket: pending operations fail (operation aborted), and so
    // does a read that is paused.
    void CloseSocket() {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(layer_).close(ignored);
        if (auto paused = takePaused()) {
            boost::asio::post(get_executor(), [h = std::move(*paused)]() mutable {
                std::move(h)(boost::asio::error::operation_aborted);
            });
        }
    }

    // Answers the upgrade request (UpgradeAnswer), `decorate` adding to the
    // response; fails when the request is refused or the answer not written.
    template <class Decorate>
    boost::asio::awaitable<boost::system::error_code> Accept(const Request& request, Decorate decorate) {
        boost::system::error_code refused;
        auto response = UpgradeAnswer(request, refused);
        decorate(response);
        auto [ec, n] = co_await boost::beast::http::async_write(layer_, response,
                                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return refused ? refused : ec;
    }

    // Waits for the next message: completes (error_code) once the header of
    // its first frame has come, after the control frames before it.
    template <class Handler>
    void AsyncWaitMessage(Handler handler) {
        readFrame(std::move(handler));
    }
    bool GotText() const noexcept { return messageOp_ == wsOpcode::Text; }

    // The whole message whose first frame AsyncWaitMessage found, into `text`.
    boost::asio::awaitable<boost::system::error_code> ReadMessage(std::string& text) {
        namespace asio = boost::asio;
        for (;;) {
            if (auto ec = co_await readPayload(text)) co_return ec;
            if (fin_) break;
            auto [ec] = co_await asyncNextFrame(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return ec;
        }
        inMessage_ = false;
        if (GotText() && !utf8_.Finish()) {
            co_return co_await failAwaitable(boost::beast::websocket::error::bad_frame_payload, close_code::bad_payload);
        }
        co_return boost::system::error_code{};
    }

    // The writer's: a ping, written unless the closing handshake has begun.
    template <class Handler>
    void AsyncPing(Handler handler) {
        if (closeSent_) {
            boost::asio::post(get_executor(), [h = std::move(handler)]() mutable { h(boost::system::error_code{}); });
            return;
        }
        writeControl(PingFrame(), std::move(handler));
    }

    // The writer's: the close frame, whose answer the reading side then awaits.
    // Fails (operation aborted) when a close frame went already.
    template <class Handler>
    void AsyncClose(close_code code, Handler handler) {
        if (closeSent_) {
            boost::asio::post(get_executor(), [h = std::move(handler)]() mutable {
                h(boost::asio::error::operation_aborted);
            });
            return;
        }
        closeSent_ = true;
        host_.ClosingBegun({});
        writeControl(CloseFrame(code), std::move(handler));
    }

private:
    // Reads frames until a data frame's header (data is then due), answering
    // control frames on the way; completes with the read's failure otherwise.
    template <class Handler>
    void readFrame(Handler handler) {
        namespace asio = boost::asio;
        if (readPaused()) {
            paused_.emplace(std::move(handler));
            return;
        }
        asio::async_read(layer_, asio::buffer(header_.data(), 2),
                         [this, h = std::move(handler)](boost::system::error_code ec, size_t) mutable {
                             if (ec) return h(ec);
                             const size_t rest = clientFrame::RestSize(header_[1]);
                             if (rest == 0) return headerRead(std::move(h));
                             asio::async_read(layer_, asio::buffer(header_.data() + 2, rest),
                                              [this, h = std::move(h)](boost::system::error_code ec, size_t) mutable {
                                                  if (ec) return h(ec);
                                                  headerRead(std::move(h));
                                              });
                         });
    }

    template <class Handler>
    void headerRead(Handler handler) {
        boost::system::error_code ec;
        const clientFrame f = clientFrame::Parse(header_, inMessage_, ec);
        if (ec) return fail(ec, close_code::protocol_error, std::move(handler));
        if (IsControl(f.opcode)) return readControl(f, std::move(handler));
        if (f.opcode != wsOpcode::Continuation) {
            messageOp_ = f.opcode;
            messageSize_ = 0;
        }
        // After this side's close only the peer's close matters.
        if (closeSent_) return discard(f.length, std::move(handler));
        if (f.opcode != wsOpcode::Continuation && !budget_.Take(std::chrono::steady_clock::now())) {
            return fail(MessageRateExceeded(), close_code::policy_error, std::move(handler));
        }
        if (f.length > messageMax_ || messageSize_ > messageMax_ - f.length) {
            return fail(boost::beast::websocket::error::message_too_big, close_code::too_big, std::move(handler));
        }
        inMessage_ = true;
        fin_ = f.fin;
        remaining_ = f.length;
        mask_ = f.mask;
        handler(boost::system::error_code{});
    }

    template <class Handler>
    void readControl(const clientFrame& f, Handler handler) {
        namespace asio = boost::asio;
        if (f.length == 0) return control(f.opcode, {}, std::move(handler));
        auto payload = std::make_unique<std::array<uint8_t, 125>>();
        auto buffer = asio::buffer(payload->data(), static_cast<size_t>(f.length));
        asio::async_read(layer_, buffer,
                         [this, f, payload = std::move(payload), h = std::move(handler)](boost::system::error_code ec,
                                                                                        size_t n) mutable {
                             if (ec) return h(ec);
                             Unmask({payload->data(), n}, f.mask);
                             control(f.opcode, std::string_view(reinterpret_cast<const char*>(payload->data()), n),
                                     std::move(h));
                         });
    }

    template <class Handler>
    void control(wsOpcode op, std::string_view payload, Handler handler) {
        namespace websocket = boost::beast::websocket;
        if (op == wsOpcode::Pong) {
            host_.PongReceived();
        } else if (op == wsOpcode::Ping) {
            answerPing(payload);
        } else {
            boost::system::error_code ec;
            const close_code code = ParseClose(payload, ec);
            if (ec) return fail(ec, close_code::protocol_error, std::move(handler));
            // The answer to the peer's close carries its status; after this
            // side's close the peer's ends the handshake.
            return fail(websocket::error::closed, code == close_code::none ? close_code::normal : code,
                        std::move(handler));
        }
        readFrame(std::move(handler));
    }

    // Skips a data frame's payload, then reads on.
    template <class Handler>
    void discard(uint64_t bytes, Handler handler) {
        namespace asio = boost::asio;
        if (bytes == 0) return readFrame(std::move(handler));
        auto scratch = std::make_unique<std::array<char, 4096>>();
        auto buffer = asio::buffer(scratch->data(), static_cast<size_t>(std::min<uint64_t>(bytes, scratch->size())));
        asio::async_read(layer_, buffer,
                         [this, bytes, scratch = std::move(scratch), h = std::move(handler)](boost::system::error_code ec,
                                                                                            size_t n) mutable {
                             if (ec) return h(ec);
                             discard(bytes - n, std::move(h));
                         });
    }

    // The rest of the current frame's payload, appended to `text` as it comes:
    // text is checked piece by piece, so that bytes that cannot be UTF-8 end
    // the connection at once, not when (or if) the rest of the frame comes.
    boost::asio::awaitable<boost::system::error_code> readPayload(std::string& text) {
        namespace asio = boost::asio;
        const size_t at = text.size();
        text.resize(at + remaining_);
        for (size_t got = 0; got < remaining_;) {
            auto [ec, n] = co_await layer_.async_read_some(asio::buffer(text.data() + at + got, remaining_ - got),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) {
                text.resize(at + got);
                co_return ec;
            }
            char* piece = text.data() + at + got;
            Unmask({reinterpret_cast<uint8_t*>(piece), n}, maskFrom(got));
            got += n;
            messageSize_ += n;
            if (GotText() && !utf8_.Add({piece, n})) {
                co_return co_await failAwaitable(boost::beast::websocket::error::bad_frame_payload,
                                                 close_code::bad_payload);
            }
        }
        remaining_ = 0;
        co_return boost::system::error_code{};
    }

    // The mask key as it applies from the payload's byte `offset` on.
    std::array<uint8_t, 4> maskFrom(size_t offset) const {
        return {mask_[offset & 3], mask_[(offset + 1) & 3], mask_[(offset + 2) & 3], mask_[(offset + 3) & 3]};
    }

    template <class Token>
    auto asyncNextFrame(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { readFrame(std::move(handler)); }, token);
    }

    template <class Token>
    auto asyncFail(boost::system::error_code why, close_code code, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, why, code](auto handler) { fail(why, code, std::move(handler)); }, token);
    }

    boost::asio::awaitable<boost::system::error_code> failAwaitable(boost::system::error_code why, close_code code) {
        auto [ec] = co_await asyncFail(why, code, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec;
    }

    // Ends the connection from the reading side: the close frame with `code`
    // unless one went already, then the teardown; completes with `why`.
    template <class Handler>
    void fail(boost::system::error_code why, close_code code, Handler handler) {
        inMessage_ = false;
        utf8_.Finish();
        if (closeSent_) return teardown(why, std::move(handler));
        closeSent_ = true;
        host_.ClosingBegun(why);
        writeControl(CloseFrame(code), [this, why, h = std::move(handler)](boost::system::error_code ec) mutable {
            if (ec) return h(why);
            teardown(why, std::move(h));
        });
    }

    template <class Handler>
    void teardown(boost::system::error_code why, Handler handler) {
        layer_.AsyncEnd([h = std::move(handler), why](boost::system::error_code) mutable { h(why); });
    }

    // The pong goes at once unless one is being written; then it waits, in
    // place of any pong that waited already.
    void answerPing(std::string_view payload) {
        if (closeSent_) return;
        if (!pongWriting_) {
            pongWriting_ = true;
            writeControl(PongFrame(payload), [this](boost::system::error_code ec) { pongWritten(ec); });
            return;
        }
        if (pongWaiting_) {
            outgoing_.fetch_sub(pongWaiting_->size, std::memory_order_relaxed);
        } else {
            pongWaiting_ = std::make_unique<controlFrame>();
        }
        *pongWaiting_ = PongFrame(payload);
        AddOutgoing(pongWaiting_->size);
    }

    // The waiting pong, if any, follows the one written, unless a close frame went meanwhile.
    void pongWritten(boost::system::error_code ec) {
        auto next = std::move(pongWaiting_);
        if (next) outgoing_.fetch_sub(next->size, std::memory_order_relaxed);
        pongWriting_ = next && !ec && !closeSent_;
        if (pongWriting_) writeControl(*next, [this](boost::system::error_code ec) { pongWritten(ec); });
        resumeReading();
    }

    bool readPaused() const noexcept { return pongWaiting_ != nullptr || Outgoing() > outgoingMax_; }

    void resumeReading() {
        if (!paused_ || readPaused()) return;
        readFrame(std::move(*takePaused()));
    }

    std::optional<pausedRead> takePaused() {
        std::optional<pausedRead> h;
        if (paused_) h.emplace(std::move(*paused_));
        paused_.reset();
        return h;
    }

    // One control frame through the layer, in turn with the writer's batches,
    // under the write deadline and counted with the outgoing bytes until written.
    template <class Handler>
    void writeControl(const controlFrame& frame, Handler handler) {
        auto kept = std::make_unique<controlFrame>(frame);
        auto buffer = boost::asio::buffer(kept->bytes.data(), kept->size);
        AddOutgoing(kept->size);
        host_.WriteBegun();
        layer_.async_write_some(buffer, [this, kept = std::move(kept), keep = host_.Owner(),
                                         h = std::move(handler)](boost::system::error_code ec, size_t) mutable {
            host_.WriteEnded();
            outgoing_.fetch_sub(kept->size, std::memory_order_relaxed);
            h(ec);
            resumeReading();
        });
    }

    corkLayer<Stream> layer_;
    readerHost& host_;
    uint64_t messageMax_ = 16 * 1024 * 1024;
    size_t outgoingMax_ = 1024 * 1024;
    std::atomic<size_t> outgoing_{0};  // see Outgoing
    messageBudget budget_;

    // The read that waits for the outgoing bytes (readPaused), if any. Held
    // in an optional: this Asio's any_completion_handler cannot be
    // move-assigned (it would wrap the source instead of taking it over).
    std::optional<pausedRead> paused_;
    bool pongWriting_ = false;
    std::unique_ptr<controlFrame> pongWaiting_;  // the pong behind the one being written

    // The frame header being read; what the current message and frame are.
    std::array<uint8_t, clientFrame::kMaxHeader> header_{};
    std::array<uint8_t, 4> mask_{};
    uint64_t remaining_ = 0;  // payload bytes of the current frame not yet read
    uint64_t messageSize_ = 0;
    utf8Check utf8_;
    wsOpcode messageOp_ = wsOpcode::Text;
    bool inMessage_ = false;  // a message has begun and its last frame has not come
    bool fin_ = false;        // the current frame ends its message
    bool closeSent_ = false;
};

}  // namespace brindle::integratedServer
