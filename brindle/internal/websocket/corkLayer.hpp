#pragma once

// Internal to the WebSocket connection: the stream layer under the WebSocket
// stream that lets the writer send many frames in one gather write.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

struct ssl_st;

namespace brindle::integratedServer {

// The writing side of a TLS connection, taken over from the stream after its
// handshake: what OpenSSL writes (records, alerts) collects here, in order, and
// the corking layer sends it to the socket itself. Reading stays with the TLS
// stream. One record carries up to kRecordBytes of the caller's bytes, so a
// batch leaves in as few records as its size allows, and the layer can send
// them at once, without the stream's trip through the reactor.
class tlsRecords {
public:
    // The most bytes one TLS record carries.
    static constexpr std::size_t kRecordBytes = 16384;

    tlsRecords() = default;
    tlsRecords(const tlsRecords&) = delete;
    tlsRecords& operator=(const tlsRecords&) = delete;

    // What `ssl` writes comes here from now on (the handshake is done).
    void Install(ssl_st* ssl);
    // Seals close_notify, the connection's last record.
    void CloseNotify();
    // One record of up to kRecordBytes bytes; false (and ec) when TLS refuses.
    bool Seal(const void* data, std::size_t size, boost::system::error_code& ec);
    // The next bytes for the socket (empty when everything made is sent), and
    // how many of them it took.
    boost::asio::const_buffer Next();
    void Sent(std::size_t n);
    bool Empty() const { return sent_ == sending_.size() && made_.empty(); }

    // Appends what OpenSSL writes; called through the BIO.
    void Append(const char* data, std::size_t size) { made_.insert(made_.end(), data, data + size); }

private:
    ssl_st* ssl_ = nullptr;
    // sending_ is on its way to the socket and never grows meanwhile (an async
    // write points into it); what OpenSSL writes meanwhile (an alert while
    // reading) collects in made_.
    std::vector<char> sending_;
    std::size_t sent_ = 0;
    std::vector<char> made_;
};

// For a plain stream, in place of tlsRecords.
struct noRecords {};

// A TLS stream has a next layer (a plain socket has neither).
template <class Stream>
concept tlsStream = requires(Stream& s) {
    s.native_handle();
    s.next_layer();
};

// The socket under a TLS stream's next layer.
inline boost::asio::ip::tcp::socket& socketUnder(boost::asio::ip::tcp::socket& s) { return s; }
template <class Layer>
    requires requires(Layer& l) { l.socket(); }
boost::asio::ip::tcp::socket& socketUnder(Layer& layer) {
    return layer.socket();
}

// Passes reads through and lets whole writes through one at a time: a write
// sends every byte it was given before it completes, and a write that arrives
// meanwhile waits its turn. The WebSocket stream's own frames (pongs, close,
// pings) and the writer's batches of text frames all go through here, so the
// bytes of different frames never interleave on the wire. WriteNow lets the
// writer send without a trip through the reactor when no write is under way.
// Over TLS, the layer seals the bytes into records itself (tlsRecords), up to
// kSealAhead bytes ahead of the socket, and writes those. Strand-only.
template <class Stream>
class corkLayer {
public:
    using executor_type = typename Stream::executor_type;
    using next_layer_type = Stream;
    static constexpr bool kTLS = tlsStream<Stream>;
    // Over TLS: how many bytes are sealed before the records go to the socket.
    static constexpr std::size_t kSealAhead = 4 * tlsRecords::kRecordBytes;

    // Over TLS, from a stream whose handshake is done.
    template <class... Args>
    explicit corkLayer(Args&&... args) : next_(std::forward<Args>(args)...) {
        if constexpr (kTLS) records_.Install(next_.native_handle());
    }
    corkLayer(const corkLayer&) = delete;
    corkLayer& operator=(const corkLayer&) = delete;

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
        if constexpr (kTLS) {
            return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
                tlsWriteOp<Buffers>{*this, buffers}, token, next_);
        } else {
            return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
                writeOp<Buffers>{*this, buffers}, token, next_);
        }
    }

    // Sends what the socket takes at once, without waiting, when no write is
    // under way; returns how many bytes of `buffers` it took (0 also when the
    // socket is full). Unless it took them all and Pending() is false, the caller
    // finishes at once with async_write_some(the rest), which over TLS may be
    // empty: records of the bytes taken may still wait for the socket.
    template <class Buffers>
    std::size_t WriteNow(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if (busy_) return 0;
        auto& socket = lowestSocket();
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        if (ec) return 0;
        if constexpr (kTLS) {
            return sealAndSendNow(buffers, ec);
        } else {
            const std::size_t n = socket.write_some(buffers, ec);
            if (wouldBlock(ec)) return 0;
            return n;
        }
    }

    // Whether bytes that WriteNow took still wait for the socket.
    bool Pending() const {
        if constexpr (kTLS) {
            return !records_.Empty();
        } else {
            return false;
        }
    }

    // The end of the connection once its closing handshake is over: over TLS
    // close_notify leaves first, sealed and sent like any record; then this side
    // of the TCP connection is shut, what the peer still sends is dropped until
    // it ends its side (or the socket is closed: the connection's close wait
    // bounds it), and the socket closes. Closing with bytes unread would reset
    // the connection, and the reset can cost the peer the close frame it has not
    // read yet. Completes with the read's failure, none at the peer's end.
    template <class Handler>
    void AsyncEnd(Handler&& handler) {
        if constexpr (kTLS) {
            records_.CloseNotify();
            async_write_some(boost::asio::const_buffer(), [this, h = std::forward<Handler>(handler)](
                                                              boost::system::error_code ec, std::size_t) mutable {
                if (ec) return h(ec);
                drainAndClose(std::move(h));
            });
        } else {
            drainAndClose(std::forward<Handler>(handler));
        }
    }

private:
    using waiter = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    static bool wouldBlock(boost::system::error_code& ec) {
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return false;
        ec = {};
        return true;
    }

    struct drainAndCloseOp {
        boost::asio::ip::tcp::socket& socket;
        std::unique_ptr<std::array<char, 4096>> scratch = std::make_unique<std::array<char, 4096>>();
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            boost::system::error_code ignored;
            if (!started) {
                started = true;
                socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
            } else if (ec) {
                socket.close(ignored);
                return self.complete(ec == boost::asio::error::eof ? boost::system::error_code{} : ec);
            }
            socket.async_read_some(boost::asio::buffer(*scratch), std::move(self));
        }
    };

    template <class Handler>
    void drainAndClose(Handler&& handler) {
        boost::asio::async_compose<Handler, void(boost::system::error_code)>(drainAndCloseOp{lowestSocket()}, handler,
                                                                             lowestSocket());
    }

    boost::asio::ip::tcp::socket& lowestSocket() {
        if constexpr (kTLS) {
            return socketUnder(next_.next_layer());
        } else {
            return next_;
        }
    }

    // Seals up to kSealAhead bytes of `rest` into records, one record for each
    // kRecordBytes, copying only what spans several buffers; returns how many.
    template <class Buffers>
    std::size_t seal(boost::beast::buffers_suffix<Buffers>& rest, std::size_t& remaining,
                     boost::system::error_code& ec) {
        std::size_t sealed = 0;
        while (remaining > 0 && sealed < kSealAhead) {
            const std::size_t n = std::min(remaining, tlsRecords::kRecordBytes);
            const boost::asio::const_buffer first = *boost::asio::buffer_sequence_begin(rest);
            bool ok = false;
            if (first.size() >= n) {
                ok = records_.Seal(first.data(), n, ec);
            } else {
                std::array<char, tlsRecords::kRecordBytes> joined;
                boost::asio::buffer_copy(boost::asio::buffer(joined.data(), n), rest, n);
                ok = records_.Seal(joined.data(), n, ec);
            }
            if (!ok) break;
            rest.consume(n);
            remaining -= n;
            sealed += n;
        }
        return sealed;
    }

    // WriteNow over TLS: records go to the socket as they are made, until the
    // socket is full or everything has left.
    template <class Buffers>
    std::size_t sealAndSendNow(const Buffers& buffers, boost::system::error_code& ec) {
        boost::beast::buffers_suffix<Buffers> rest(buffers);
        std::size_t remaining = boost::asio::buffer_size(buffers), taken = 0;
        for (;;) {
            if (const auto next = records_.Next(); next.size() > 0) {
                const std::size_t n = lowestSocket().write_some(next, ec);
                if (wouldBlock(ec) || ec) return taken;
                records_.Sent(n);
            } else if (remaining == 0) {
                return taken;
            } else {
                taken += seal(rest, remaining, ec);
                if (ec) return taken;
            }
        }
    }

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

    // A write over TLS: what is sealed already goes first (the rest of a batch
    // that WriteNow began, an alert written while reading), then the buffers,
    // kSealAhead bytes at a time. Completes with the buffers' size once every
    // record has left.
    template <class Buffers>
    struct tlsWriteOp {
        corkLayer& layer;
        boost::beast::buffers_suffix<Buffers> rest;
        size_t remaining;
        size_t written = 0;
        enum { arriving, waited, sending } state = arriving;

        tlsWriteOp(corkLayer& l, const Buffers& buffers)
            : layer(l), rest(buffers), remaining(boost::asio::buffer_size(buffers)) {}

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            const bool initiating = state == arriving;
            switch (state) {
                case arriving:
                    if (layer.busy_) {
                        state = waited;
                        layer.waiting_.emplace_back(std::move(self));
                        return;
                    }
                    layer.busy_ = true;
                    break;
                case waited:
                    break;
                case sending:
                    layer.records_.Sent(n);
                    // Like asio::async_write, a call that takes nothing ends the write.
                    if (ec || (n == 0 && !layer.records_.Empty())) return finish(self, ec);
                    break;
            }
            for (;;) {
                if (const auto next = layer.records_.Next(); next.size() > 0) {
                    state = sending;
                    layer.lowestSocket().async_write_some(next, std::move(self));
                    return;
                }
                if (remaining == 0) break;
                written += layer.seal(rest, remaining, ec);
                if (ec) return finish(self, ec);
            }
            if (initiating) {
                // Nothing to write: an empty write completes it, never the caller's own call.
                state = sending;
                layer.lowestSocket().async_write_some(boost::asio::const_buffer(), std::move(self));
                return;
            }
            finish(self, ec);
        }

        template <class Self>
        void finish(Self& self, boost::system::error_code ec) {
            layer.handOn();
            self.complete(ec, written);
        }
    };

    // The finished write's turn passes to the next in line, who starts at once.
    void handOn() {
        if (nextWaiting_ == waiting_.size()) {
            waiting_.clear();
            nextWaiting_ = 0;
            busy_ = false;
            return;
        }
        // Moved out, never moved within the vector: this Asio's
        // any_completion_handler cannot be move-assigned.
        waiter next = std::move(waiting_[nextWaiting_++]);
        std::move(next)(boost::system::error_code{}, 0);
    }

    // Before next_, whose TLS state writes into it until it is gone.
    [[no_unique_address]] std::conditional_t<kTLS, tlsRecords, noRecords> records_;
    Stream next_;
    bool busy_ = false;           // a write is under way
    // Writes that arrived meanwhile, in order from nextWaiting_: a few at most (the
    // writer's batch and the stream's control frames). A vector allocates nothing
    // until the first one waits; a deque would hold a block for every connection
    // from the start.
    std::vector<waiter> waiting_;
    std::size_t nextWaiting_ = 0;
};

}  // namespace brindle::integratedServer
