#pragma once

// TLS 1.3 for the loopback benches, with plain OpenSSL on the same non-blocking
// sockets and epoll loops: contexts whose certificate comes from a test CA made
// at start, connected pairs with the handshake done, record writes, and an
// epoll read loop that decrypts.
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "loopback.hpp"

namespace tlsloopback {

// One end of a TLS connection; its SSL object belongs to the Tls that made it.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    bool unsent = false;  // a record went out in part: its rest is due before the next record
};

struct Pair {
    Stream send;  // the accepted end, the TLS server
    Stream read;  // the connecting end, the TLS client: it checks the server's certificate
};

// The server's and the clients' contexts (TLS 1.3 only) and every SSL object
// made from them, freed together.
class Tls {
public:
    // Makes a CA and a server certificate for "localhost" in a temporary
    // directory, loads them and removes the directory; any failure ends the tool.
    explicit Tls(const char* tool);

    // TLS over a connected pair, its handshake done; both sockets are left non-blocking.
    Pair Handshake(const loopback::Pair& plain);

private:
    using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
    using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

    SSL* adopt(SSL_CTX* context, int fd);

    const char* tool_;
    ContextPtr server_;
    ContextPtr client_;
    std::vector<SslPtr> made_;
};

// Sends one record without waiting; false when it did not go out whole now. A
// record left partly sent is finished before the next one to the same peer; a
// record that finds the earlier one still unfinished is dropped.
bool sendRecord(Stream& stream, const char* data, size_t size);

// Sends one record, waiting while the socket is full, as a blocking write would.
void writeRecord(Stream& stream, const char* data, size_t size, const char* tool);

// Until `stop`: decrypts each stream's records when its socket has input and
// hands each record's bytes, with the stream's index, to fn(index, data, size).
template <class Fn>
void pollReads(const std::vector<Stream>& streams, const std::atomic<bool>& stop, Fn&& fn) {
    std::vector<int> fds;
    fds.reserve(streams.size());
    for (const auto& s : streams) fds.push_back(s.fd);
    std::vector<char> buffer(1 << 14);  // the largest plaintext a record carries
    loopback::pollReady(fds, stop, [&](size_t index) {
        // Until the socket is drained: with read-ahead, records that arrived
        // together wait in the SSL object, where epoll would not see them.
        for (int got; (got = SSL_read(streams[index].ssl, buffer.data(), int(buffer.size()))) > 0;)
            fn(index, buffer.data(), size_t(got));
    });
}

}  // namespace tlsloopback
