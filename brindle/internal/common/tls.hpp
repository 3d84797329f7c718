#pragma once

#include <optional>
#include <string>

#include "brindle/pkg/types/error.hpp"

// The TLS settings shared by the HTTPS listener and the outbound back-end client.
//
// The record keeps the file names and the validated PEM texts, so that each user
// can load it from memory the way its library wants. The files are read by
// files::ReadRegularFile (regular files of at most 1 MiB, never a read that can
// block: GetTLSConfig also runs on the thread that handles SIGHUP); no path is
// ever handed to OpenSSL or libcurl:
//   - boost::asio::ssl::context (server side): use_certificate_chain(buffer(certPem), pem),
//     use_private_key(buffer(keyPem), pem). The listener never asks for client certificates.
//   - libcurl (client side): CURLOPT_SSLCERT_BLOB / CURLOPT_SSLKEY_BLOB with certPem / keyPem
//     ("PEM"), and, when caPem is non-empty, CURLOPT_CAINFO_BLOB with caPem as the only
//     trusted roots (otherwise the system's roots).
namespace brindle::common {

struct TLSConfig {
    std::string certFile;
    std::string keyFile;
    std::string caFile;  // empty: the system's roots are trusted
    std::string certPem;  // the certificate, possibly followed by its chain, leaf first
    std::string keyPem;   // the private key of the leaf certificate
    std::string caPem;    // the usable CA certificates of caFile, re-encoded; empty without caFile
};

// Mode texts of GetTLSConfig.
inline constexpr const char* kModeNonSSL = "Non-SSL";
inline constexpr const char* kModeSSL = "SSL";
inline constexpr const char* kModeSSLWithCA = "SSL_with_CA";

struct TLSSetting {
    std::optional<TLSConfig> config;  // none in "Non-SSL" and on error
    std::string mode;
    Error err;
    // The setting whose file could not be read ("nodeSSLCert", "nodeSSLKey" or
    // "nodeSSLCa"); err's text then begins with it and ": ". Empty otherwise.
    std::string key;
};

// The TLS mode chosen by nodeSSLCert, nodeSSLKey and nodeSSLCa, with the loaded
// files. A file that cannot be read (missing, not a regular file, over 1 MiB)
// is an error that names its setting and its path.
TLSSetting GetTLSConfig();

// The certificate and key files as a pair, with the certificates of the CA file as
// the only trusted roots. "failed to append CA" when the CA file holds no usable
// certificate.
Result<TLSConfig> combineCertificates(const std::string& certFile, const std::string& keyFile,
                                      const std::string& caFile);

// The certificate and key files as a pair: the certificate file must hold at least
// one certificate, the key file a private key that belongs to the first of them.
Result<TLSConfig> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace brindle::common
