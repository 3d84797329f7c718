#pragma once

// Internal to the WebSocket connection: a TLS connection after its upgrade,
// run on the OpenSSL object itself. The TLS stream that did the handshake and
// carried the HTTP exchange keeps four buffers of 17 KiB for as long as it
// lives; an idle WebSocket connection needs none of them. This one reads
// through a socket BIO (OpenSSL's record buffer is released while idle) and
// leaves writing to the corking layer, which seals records itself
// (tlsRecords). Strand-only.
#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "brindle/internal/websocket/streams.hpp"
#include "brindle/internal/websocket/corkLayer.hpp"

struct ssl_st;

namespace brindle::integratedServer {

class tlsConnection {
public:
    using executor_type = boost::asio::any_io_executor;

    // Takes the socket and the TLS state over from `stream`, whose handshake
    // is done; encrypted bytes it had read and not yet decrypted come first.
    static tlsConnection From(TLSStream&& stream);
    tlsConnection(tlsConnection&& other) noexcept;
    tlsConnection& operator=(tlsConnection&&) = delete;
    ~tlsConnection();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
    const boost::asio::ip::tcp::socket& next_layer() const noexcept { return socket_; }
    ssl_st* native_handle() noexcept { return ssl_; }

    // Decrypts into the first non-empty buffer, waiting for the socket as needed.
    // A peer's close_notify ends the stream (eof), a TCP end without it is
    // stream_truncated, as for the TLS stream.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            readOp{*this, firstOf(buffers)}, token, socket_);
    }

private:
    tlsConnection(boost::asio::ip::tcp::socket socket, ssl_st* ssl) : socket_(std::move(socket)), ssl_(ssl) {}

    template <class Buffers>
    static boost::asio::mutable_buffer firstOf(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
        }
        return {};
    }

    enum class step { done, wantRead, failed };
    // One SSL_read: done (n bytes), wantRead (wait for the socket), failed (ec).
    step read(boost::asio::mutable_buffer into, std::size_t& n, boost::system::error_code& ec);

    struct readOp {
        tlsConnection& c;
        boost::asio::mutable_buffer into;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (!started) {
                // Completes through the executor, never inside the caller's call.
                started = true;
                return boost::asio::post(c.socket_.get_executor(), std::move(self));
            }
            if (ec) return self.complete(ec, 0);
            std::size_t n = 0;
            switch (c.read(into, n, ec)) {
                case step::done:
                    return self.complete({}, n);
                case step::wantRead:
                    return c.socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
                case step::failed:
                    return self.complete(ec, 0);
            }
        }
    };

    boost::asio::ip::tcp::socket socket_;
    ssl_st* ssl_ = nullptr;
};

}  // namespace brindle::integratedServer
