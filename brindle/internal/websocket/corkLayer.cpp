#include "brindle/internal/websocket/corkLayer.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

namespace brindle::integratedServer {
namespace {

// What a connection keeps of its record buffers between writes: room for the
// records of a quiet connection's few messages.
constexpr std::size_t kKeptBytes = 4096;

void trim(std::vector<char>& bytes) {
    if (bytes.capacity() > kKeptBytes) {
        bytes = {};
    } else {
        bytes.clear();
    }
}

// A write-only BIO whose bytes go to the tlsRecords in its data.
int bioWrite(BIO* bio, const char* data, int size) {
    if (size <= 0) return 0;
    static_cast<tlsRecords*>(BIO_get_data(bio))->Append(data, static_cast<std::size_t>(size));
    return size;
}

long bioControl(BIO*, int command, long, void*) {
    // OpenSSL flushes its write BIO after a flight of records: nothing waits here.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* recordsMethod() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls records");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

}  // namespace

void tlsRecords::Install(ssl_st* ssl) {
    BIO* own = BIO_new(recordsMethod());
    if (own == nullptr) return;  // out of memory: the stream keeps writing, the slow way
    BIO_set_data(own, this);
    ssl_ = ssl;
    // The stream reads and writes through one BIO, of which it holds a reference
    // for each: giving up the writing one leaves it to the reading side.
    SSL_set0_wbio(ssl, own);
    // A renegotiation would be written here while the stream reads, and wait
    // for the next write: it is refused instead.
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
}

void tlsRecords::CloseNotify() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

bool tlsRecords::Seal(const void* data, std::size_t size, boost::system::error_code& ec) {
    if (ssl_ == nullptr) {
        ec = boost::asio::ssl::error::stream_truncated;
        return false;
    }
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, size, &written) == 1 && written == size) return true;
    const unsigned long error = ERR_get_error();
    ec = error != 0 ? boost::system::error_code(static_cast<int>(error), boost::asio::error::get_ssl_category())
                    : boost::system::error_code(boost::asio::ssl::error::unexpected_result);
    return false;
}

boost::asio::const_buffer tlsRecords::Next() {
    if (sent_ == sending_.size() && !made_.empty()) {
        sending_.swap(made_);
        trim(made_);
        sent_ = 0;
    }
    return {sending_.data() + sent_, sending_.size() - sent_};
}

void tlsRecords::Sent(std::size_t n) {
    sent_ += n;
    if (sent_ == sending_.size()) {
        trim(sending_);
        sent_ = 0;
    }
}

}  // namespace brindle::integratedServer
