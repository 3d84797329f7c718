#pragma once

// Internal to the WebSocket connection: the server's side of the protocol
// after the upgrade, over the corking layer. Beast's WebSocket stream answers
// the upgrade (for that exchange only: it lives on the stack of Accept); from
// then on this class reads the client's frames and writes the control frames.
// The writer (wsWriter) writes the data frames beside it through the same
// layer, which lets whole writes through one at a time.
//
// What an idle connection holds is the header read that waits for the next
// frame: a few bytes here and the pending read, no read buffer. A message is
// read straight into the text the module gets.
//
// Failures are those of Beast's stream, with the same closing: a frame that
// breaks the protocol gets a close frame with 1002 (1009 for a message over
// the limit, 1007 for text that is not UTF-8), the peer's close gets a close
// frame with its status (1000 when it named none); either way the connection
// is then torn down (TLS close_notify, the TCP shutdown) and the read fails
// with the cause. The close wait bounds all of it: the host closes the socket
// once it is over (ClosingBegun).
//
// Strand-only, like the layer; the handlers keep the connection alive.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "brindle/internal/integratedServer/beast.hpp"
#include "brindle/internal/integratedServer/corkLayer.hpp"
#include "brindle/internal/integratedServer/wsFrames.hpp"

namespace brindle::integratedServer {

// What the stream tells its connection. Called on the connection's io thread.
class readerHost {
public:
    // Keeps the connection, and with it the stream, alive while a write is pending.
    virtual std::shared_ptr<void> Owner() = 0;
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

    // Answers the upgrade request, `decorate` adding to the response.
    template <class Decorate>
    boost::asio::awaitable<boost::system::error_code> Accept(const Request& request, Decorate decorate) {
        namespace websocket = boost::beast::websocket;
        websocket::stream<corkLayer<Stream>&, false> handshake(layer_);
        handshake.set_option(websocket::stream_base::decorator(std::move(decorate)));
        auto [ec] = co_await handshake.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec;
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
            if (!closeSent_) writeControl(PongFrame(payload), [](boost::system::error_code) {});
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

    // The rest of the current frame's payload, appended to `text`.
    boost::asio::awaitable<boost::system::error_code> readPayload(std::string& text) {
        namespace asio = boost::asio;
        if (remaining_ == 0) co_return boost::system::error_code{};
        const size_t at = text.size();
        text.resize(at + remaining_);
        auto [ec, n] = co_await asio::async_read(layer_, asio::buffer(text.data() + at, remaining_),
                                                 asio::as_tuple(asio::use_awaitable));
        text.resize(at + n);
        if (ec) co_return ec;
        Unmask({reinterpret_cast<uint8_t*>(text.data() + at), n}, mask_);
        messageSize_ += n;
        remaining_ = 0;
        if (GotText() && !utf8_.Add(std::string_view(text).substr(at))) {
            co_return co_await failAwaitable(boost::beast::websocket::error::bad_frame_payload, close_code::bad_payload);
        }
        co_return boost::system::error_code{};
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

    // One control frame through the layer, in turn with the writer's batches.
    template <class Handler>
    void writeControl(const controlFrame& frame, Handler handler) {
        auto kept = std::make_unique<controlFrame>(frame);
        auto buffer = boost::asio::buffer(kept->bytes.data(), kept->size);
        layer_.async_write_some(buffer, [kept = std::move(kept), keep = host_.Owner(),
                                         h = std::move(handler)](boost::system::error_code ec, size_t) mutable {
            h(ec);
        });
    }

    corkLayer<Stream> layer_;
    readerHost& host_;
    uint64_t messageMax_ = 16 * 1024 * 1024;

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
