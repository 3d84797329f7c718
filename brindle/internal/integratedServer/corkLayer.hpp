#pragma once

// Internal to the WebSocket connection: the stream layer under the WebSocket
// stream that lets the writer send many frames in one gather write.
#include <cstddef>
#include <type_traits>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace brindle::integratedServer {

// Passes reads through and lets whole writes through one at a time: a write
// sends every byte it was given before it completes, and a write that arrives
// meanwhile waits its turn. The WebSocket stream's own frames (pongs, close,
// pings) and the writer's batches of text frames all go through here, so the
// bytes of different frames never interleave on the wire. WriteNow lets the
// writer send without a trip through the reactor when no write is under way.
// Strand-only.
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

    // The buffers must stay valid until completion, as for any stream. Each
    // system call is offered everything not yet sent (as many buffers as the
    // stream takes at once, with no cap on the bytes), so a batch leaves in as
    // few calls as the socket allows.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            writeOp<Buffers>{*this, buffers}, token, next_);
    }

    // Sends what the socket takes at once, without waiting, when no write is under
    // way; returns the bytes sent (0 also when the socket is full, or for a stream
    // that cannot write without waiting, such as TLS). The caller writes the rest
    // through async_write_some.
    template <class Buffers>
    std::size_t WriteNow(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
            if (busy_) return 0;
            if (!next_.non_blocking()) next_.non_blocking(true, ec);
            if (ec) return 0;
            const std::size_t n = next_.write_some(buffers, ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                ec = {};
                return 0;
            }
            return n;
        } else {
            (void)buffers;
            return 0;
        }
    }

private:
    using waiter = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    template <class Buffers>
    struct writeOp {
        corkLayer& layer;
        boost::beast::buffers_suffix<Buffers> rest;
        size_t remaining;
        size_t written = 0;
        enum { arriving, waited, writing } state = arriving;

        writeOp(corkLayer& l, const Buffers& buffers)
            : layer(l), rest(buffers), remaining(boost::asio::buffer_size(buffers)) {}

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
                    layer.next_.async_write_some(rest, std::move(self));
                    return;
                case writing:
                    written += n;
                    remaining -= n;
                    rest.consume(n);
                    // Like asio::async_write, a call that takes nothing ends the write.
                    if (!ec && n > 0 && remaining > 0) {
                        layer.next_.async_write_some(rest, std::move(self));
                        return;
                    }
                    layer.handOn();
                    self.complete(ec, written);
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

}  // namespace brindle::integratedServer
