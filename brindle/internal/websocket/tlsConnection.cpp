#include "brindle/internal/websocket/tlsConnection.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace brindle::integratedServer {

tlsConnection tlsConnection::From(TLSStream&& stream) {
    SSL* ssl = stream.native_handle();
    SSL_up_ref(ssl);  // the stream frees its reference when it goes
    // What the stream read from the socket and OpenSSL has not taken yet (a
    // record behind the request) is read before the socket.
    BIO* streamBio = SSL_get_rbio(ssl);
    std::string pending(BIO_ctrl_pending(streamBio), '\0');
    if (!pending.empty()) {
        const int n = BIO_read(streamBio, pending.data(), static_cast<int>(pending.size()));
        pending.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    boost::asio::ip::tcp::socket socket = stream.next_layer().release_socket();
    boost::system::error_code ignored;
    socket.native_non_blocking(true, ignored);
    BIO* reader = BIO_new_socket(static_cast<int>(socket.native_handle()), BIO_NOCLOSE);
    if (reader != nullptr && !pending.empty()) {
        BIO* first = BIO_new(BIO_f_buffer());
        if (first != nullptr && BIO_set_buffer_read_data(first, pending.data(), pending.size()) == 1) {
            reader = BIO_push(first, reader);
        } else {
            BIO_free(first);
        }
    }
    // One reference for reading and one for writing, which the corking layer
    // takes over at once; the stream's own BIO goes with the last reference.
    if (reader != nullptr) {
        BIO_up_ref(reader);
        SSL_set0_rbio(ssl, reader);
        SSL_set0_wbio(ssl, reader);
    }
    return tlsConnection(std::move(socket), ssl);
}

tlsConnection::tlsConnection(tlsConnection&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

tlsConnection::~tlsConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

tlsConnection::step tlsConnection::read(boost::asio::mutable_buffer into, std::size_t& n,
                                        boost::system::error_code& ec) {
    if (into.size() == 0) return step::done;
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) return step::done;
    switch (SSL_get_error(ssl_, 0)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:  // never: writing goes to memory
            return step::wantRead;
        case SSL_ERROR_ZERO_RETURN:
            ec = boost::asio::error::eof;
            return step::failed;
        default:
            break;
    }
    const unsigned long error = ERR_get_error();
    if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
        (error == 0 && (errno == 0 || errno == EAGAIN))) {
        ec = boost::asio::ssl::error::stream_truncated;  // the TCP connection ended without close_notify
    } else if (error != 0) {
        ec = boost::system::error_code(static_cast<int>(error), boost::asio::error::get_ssl_category());
    } else {
        ec = boost::system::error_code(errno, boost::system::system_category());
    }
    return step::failed;
}

}  // namespace brindle::integratedServer
