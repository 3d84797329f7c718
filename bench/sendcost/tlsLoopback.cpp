#include "tlsLoopback.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "brindle/internal/common/testing/testCerts.hpp"

namespace tlsloopback {
namespace {

constexpr int kHandshakeWaitMillis = 5000;  // for the peer's next flight, which on loopback is already there

[[noreturn]] void failTls(const char* tool, const char* what) {
    char text[256] = "no TLS library error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    std::fprintf(stderr, "%s: %s: %s\n", tool, what, text);
    std::exit(1);
}

// One step of a handshake: 0 once it is done, otherwise the poll event it waits for.
short handshakeStep(SSL* ssl, const char* tool) {
    const int result = SSL_do_handshake(ssl);
    if (result == 1) return 0;
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ: return POLLIN;
        case SSL_ERROR_WANT_WRITE: return POLLOUT;
        default: failTls(tool, "TLS handshake");
    }
}

}  // namespace

Tls::Tls(const char* tool)
    : tool_(tool),
      server_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free),
      client_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
    if (!server_ || !client_) failTls(tool, "SSL_CTX_new");
    const auto dir = std::filesystem::temp_directory_path() / (std::string(tool) + "-pki-" + std::to_string(getpid()));
    auto [pki, err] = brindle::common::testing::MakeTestPKI(dir);
    bool loaded = !err && SSL_CTX_use_certificate_chain_file(server_.get(), pki.serverCert.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(server_.get(), pki.serverKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_load_verify_locations(client_.get(), pki.caCert.c_str(), nullptr) == 1;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (err) {
        std::fprintf(stderr, "%s: %s\n", tool, err.Text().c_str());
        std::exit(1);
    }
    if (!loaded) failTls(tool, "loading the test certificates");
    for (SSL_CTX* context : {server_.get(), client_.get()}) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_read_ahead(context, 1);  // one read takes every record that has arrived
    }
    SSL_CTX_set_verify(client_.get(), SSL_VERIFY_PEER, nullptr);
    // Nothing is resumed here, and without tickets no record follows the handshake unasked.
    SSL_CTX_set_num_tickets(server_.get(), 0);
    // A record left partly sent is finished by the next write, whatever buffer that one brings.
    SSL_CTX_set_mode(server_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

SSL* Tls::adopt(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    if (!ssl) failTls(tool_, "SSL_new");
    made_.emplace_back(ssl, &SSL_free);
    if (SSL_set_fd(ssl, fd) != 1) failTls(tool_, "SSL_set_fd");
    return ssl;
}

Pair Tls::Handshake(const loopback::Pair& plain) {
    Pair p{{plain.send, adopt(server_.get(), plain.send)}, {plain.read, adopt(client_.get(), plain.read)}};
    SSL_set_accept_state(p.send.ssl);
    SSL_set_connect_state(p.read.ssl);
    if (SSL_set1_host(p.read.ssl, "localhost") != 1) failTls(tool_, "SSL_set1_host");
    if (fcntl(plain.read, F_SETFL, fcntl(plain.read, F_GETFL) | O_NONBLOCK) < 0) loopback::fail(tool_, "fcntl");
    // Both ends in this thread: each goes as far as what has arrived allows, and
    // when neither can go on, the wait is for the other's next flight.
    for (;;) {
        pollfd waits[2];
        nfds_t count = 0;
        if (short event = handshakeStep(p.read.ssl, tool_)) waits[count++] = {plain.read, event, 0};
        if (short event = handshakeStep(p.send.ssl, tool_)) waits[count++] = {plain.send, event, 0};
        if (count == 0) return p;
        const int ready = poll(waits, count, kHandshakeWaitMillis);
        if (ready < 0) loopback::fail(tool_, "poll");
        if (ready == 0) {
            std::fprintf(stderr, "%s: TLS handshake: no answer within %d ms\n", tool_, kHandshakeWaitMillis);
            std::exit(1);
        }
    }
}

bool sendRecord(Stream& stream, const char* data, size_t size) {
    const int length = int(size);
    if (stream.unsent) {
        if (SSL_write(stream.ssl, data, length) <= 0) return false;
        stream.unsent = false;
    }
    if (SSL_write(stream.ssl, data, length) == length) return true;
    // SSL_want_write, not SSL_get_error: an error another connection left queued in this thread would mislead that.
    stream.unsent = SSL_want_write(stream.ssl);
    return false;
}

void writeRecord(Stream& stream, const char* data, size_t size, const char* tool) {
    const int length = int(size);
    while (SSL_write(stream.ssl, data, length) != length) {
        if (!SSL_want_write(stream.ssl)) failTls(tool, "presenter write");
        pollfd wait{stream.fd, POLLOUT, 0};
        poll(&wait, 1, -1);
    }
}

}  // namespace tlsloopback
