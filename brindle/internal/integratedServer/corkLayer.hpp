#pragma once

// Internal to the WebSocket connection: the stream layer under the WebSocket
// stream that lets the writer send many frames in one gather write, and the
// server's text-frame headers that go with it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "brindle/pkg/types/session.hpp"

namespace brindle::integratedServer {

// Passes reads through and lets whole writes through one at a time: a write
// sends every byte it was given before it completes, and a write that arrives
// meanwhile waits its turn. The WebSocket stream's own frames (pongs, close,
// pings) and the writer's batches of text frames all go through here, so the
// bytes of different frames never interleave on the wire. Strand-only.
template <class Stream>
class corkLayer {
public:
    using executor_type = typename Stream::executor_type;
    using next_layer_type = Stream;

    template <class... Args>
    explicit corkLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Stream& next_layer() noexcept { return next_; }
    const Stream& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    // The buffers must stay valid until completion, as for any stream; a
    // sequence of many buffers leaves in as few system calls as the stream allows.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            writeOp<Buffers>{*this, buffers}, token, next_);
    }

private:
    using waiter = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    template <class Buffers>
    struct writeOp {
        corkLayer& layer;
        Buffers buffers;
        enum { arriving, waited, writing } state = arriving;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case arriving:
                    if (layer.busy_) {
                        state = waited;
                        layer.waiting_.emplace_back(std::move(self));
                        return;
                    }
                    layer.busy_ = true;
                    [[fallthrough]];
                case waited:
                    state = writing;
                    boost::asio::async_write(layer.next_, buffers, std::move(self));
                    return;
                case writing:
                    layer.handOn();
                    self.complete(ec, n);
                    return;
            }
        }
    };

    // The finished write's turn passes to the next in line, who starts at once.
    void handOn() {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        waiter next = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
        std::move(next)(boost::system::error_code{}, 0);
    }

    Stream next_;
    bool busy_ = false;           // a write is under way
    // Writes that arrived meanwhile, in order: a few at most (the writer's batch and
    // the stream's own frames). A vector allocates nothing until the first one
    // waits; a deque would hold a block for every connection from the start.
    std::vector<waiter> waiting_;
};

template <class Stream>
void teardown(boost::beast::role_type role, corkLayer<Stream>& layer, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, layer.next_layer(), ec);
}

template <class Stream, class Handler>
void async_teardown(boost::beast::role_type role, corkLayer<Stream>& layer, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

// A server's frame header: never masked, at most 10 bytes. `first` makes it a
// text frame, otherwise a continuation; `fin` ends the message.
struct frameHeader {
    std::array<uint8_t, 10> bytes{};
    uint8_t size = 0;
};
frameHeader TextFrameHeader(bool first, bool fin, uint64_t length);

// The frames of a batch of text messages for one gather write: header,
// payload, header, payload... A message longer than `fragmentSize` leaves in
// fragments of that size (a text frame, then continuations), the way the
// WebSocket stream fragments with a write buffer of that size; 0: never
// fragmented. Payloads are referenced, not copied: the caller keeps the
// messages until the write is done.
class textFrames {
public:
    explicit textFrames(size_t fragmentSize) : fragmentSize_(fragmentSize) {}

    std::span<const boost::asio::const_buffer> Build(std::span<const types::Message> messages);
    // Keeps the space of small batches for the next one and gives back that of large ones.
    void Clear();

private:
    size_t fragmentSize_;
    std::vector<uint8_t> headers_;
    std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace brindle::integratedServer
