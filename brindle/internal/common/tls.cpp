/*
 * Loads the certificate, key and optional CA files named by the settings and checks them before
 * anything uses them. Each file is read into memory once, parsed with OpenSSL only to validate it,
 * and handed on as PEM text. With a CA file, the CA is checked first and the certificate pair
 * after it, so a bad CA is reported even when the pair is bad too. OpenSSL keeps its errors in a
 * queue per thread, so the failure paths here empty it, or an old entry would be reported for a
 * later failure.
 */
#include "brindle/internal/common/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/files/files.hpp"

namespace brindle::common {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// One of the three files, by the shared bounded reader. An error names the
// setting, which also lands in `failedKey`.
Result<std::string> readSettingFile(const char* key, const std::string& path, std::string& failedKey) {
    // Only a failed read sets `failedKey`. Errors found later in the contents leave it empty,
    // which is how a caller tells the two apart.
    auto text = files::ReadRegularFile(path);
    if (text.err) {
        failedKey = key;
        text.err = text.err.Wrap(fmt::format("{}: {}", key, text.err.Text()));
    }
    return text;
}

// The OpenSSL error queue's oldest entry as text, the queue left empty.
std::string openSSLError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    // Code 0 means the queue held nothing, so there is no OpenSSL text to give.
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// One PEM block: its type name ("CERTIFICATE", "PRIVATE KEY", ...) and its DER bytes.
struct PemBlock {
    std::string name;
    std::string der;
};

// Splits a text into its PEM blocks in file order, whatever their type; the callers pick the types
// they want by name.
std::vector<PemBlock> pemBlocks(const std::string& text) {
    std::vector<PemBlock> blocks;
    // The BIO reads straight from `text` without copying it, so `text` must outlive it.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
        // OpenSSL allocates the three buffers for each block and leaves them to the caller, so the
        // bytes are copied before the buffers are freed.
        blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();  // the end of the input is reported as an error
    return blocks;
}

// d2i_X509 moves the pointer it is given past what it has read, hence the local `p`. The result is
// null when the bytes are no certificate, and the reason stays in the error queue for the caller
// to report or clear.
X509Ptr parseCertificate(const std::string& der) {
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

std::string toPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it must be copied before the BIO is freed on
    // return.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// The first certificate of the text, after checking that every CERTIFICATE block parses.
Result<X509Ptr> leafCertificate(const std::string& pem) {
    X509Ptr leaf(nullptr, &X509_free);
    for (const auto& block : pemBlocks(pem)) {
        if (block.name != "CERTIFICATE") continue;
        X509Ptr cert = parseCertificate(block.der);
        if (!cert) return {X509Ptr(nullptr, &X509_free), Error("tls: failed to parse certificate: " + openSSLError())};
        // Later certificates are parsed only as a check and then dropped. The chain is not lost,
        // because loadPair keeps the whole text of the file.
        if (!leaf) leaf = std::move(cert);
    }
    if (!leaf) return {std::move(leaf), Error("tls: failed to find any PEM data in certificate input")};
    return {std::move(leaf), {}};
}

Result<KeyPtr> privateKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) {
        ERR_clear_error();
        return {std::move(key), Error("tls: failed to find any PEM data in key input")};
    }
    return {std::move(key), {}};
}

Result<TLSConfig> loadPair(const std::string& certFile, const std::string& keyFile, std::string& failedKey) {
    auto certPem = readSettingFile("nodeSSLCert", certFile, failedKey);
    if (certPem.err) return {{}, certPem.err};
    auto keyPem = readSettingFile("nodeSSLKey", keyFile, failedKey);
    if (keyPem.err) return {{}, keyPem.err};

    auto leaf = leafCertificate(certPem.value);
    if (leaf.err) return {{}, leaf.err};
    auto key = privateKey(keyPem.value);
    if (key.err) return {{}, key.err};
    // EVP_PKEY_eq gives 1 for a match, 0 for different keys and a negative number for different
    // key types or an unsupported comparison, so everything but 1 is refused. The certificate
    // still owns the public key compared here, so it is not freed separately.
    if (EVP_PKEY_eq(X509_get0_pubkey(leaf.value.get()), key.value.get()) != 1) {
        ERR_clear_error();
        return {{}, Error("tls: private key does not match public key")};
    }

    TLSConfig config;
    config.certFile = certFile;
    config.keyFile = keyFile;
    // The texts are kept as read, so a chain after the leaf stays in certPem. The parsed
    // certificate and key served only the checks and are freed on return.
    config.certPem = std::move(certPem.value);
    config.keyPem = std::move(keyPem.value);
    return {std::move(config), {}};
}

Result<TLSConfig> combine(const std::string& certFile, const std::string& keyFile, const std::string& caFile,
                          std::string& failedKey) {
    auto caText = readSettingFile("nodeSSLCa", caFile, failedKey);
    if (caText.err) return {{}, caText.err};

    // Blocks that are no certificate or do not parse are skipped, as long as one is usable.
    std::string pool;
    for (const auto& block : pemBlocks(caText.value)) {
        if (block.name != "CERTIFICATE") continue;
        X509Ptr cert = parseCertificate(block.der);
        if (!cert) {
            // Without this, a later openSSLError call would report this skipped block, since it
            // takes the oldest entry.
            ERR_clear_error();
            continue;
        }
        // Writing each certificate out again leaves only certificates in the pool: a file with a
        // key, a broken certificate and a good one yields just the good one.
        pool += toPem(cert.get());
    }
    if (pool.empty()) return {{}, Error("failed to append CA")};

    auto pair = loadPair(certFile, keyFile, failedKey);
    if (pair.err) return pair;
    pair.value.caFile = caFile;
    pair.value.caPem = std::move(pool);
    return pair;
}

}  // namespace

Result<TLSConfig> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
    // The setting's name is dropped here, but a read error still carries it at the start of its
    // text.
    std::string failedKey;
    return loadPair(certFile, keyFile, failedKey);
}

Result<TLSConfig> combineCertificates(const std::string& certFile, const std::string& keyFile,
                                      const std::string& caFile) {
    std::string failedKey;
    return combine(certFile, keyFile, caFile, failedKey);
}

TLSSetting GetTLSConfig() {
    const std::string& cert = config::Get("nodeSSLCert");
    const std::string& key = config::Get("nodeSSLKey");
    const std::string& ca = config::Get("nodeSSLCa");
    // Both files are needed for TLS. With only one of them set, or only the CA, the mode is
    // Non-SSL and no error is given.
    if (cert.empty() || key.empty()) return {std::nullopt, kModeNonSSL, {}};

    const bool withCA = !ca.empty();
    std::string failedKey;
    auto loaded = withCA ? combine(cert, key, ca, failedKey) : loadPair(cert, key, failedKey);
    const char* mode = withCA ? kModeSSLWithCA : kModeSSL;
    // The mode reports what the settings asked for even when loading failed, so a caller must look
    // at `err` or `config`, not at the mode, to know whether TLS can be used.
    if (loaded.err) return {std::nullopt, mode, loaded.err, failedKey};
    return {std::move(loaded.value), mode, {}, {}};
}

}  // namespace brindle::common
