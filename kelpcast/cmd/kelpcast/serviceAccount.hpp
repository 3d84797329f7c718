#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "error.hpp"

namespace kelpcast {

struct PrivateKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;

// The members of a Google service-account key file that sending needs.
struct ServiceAccountKey {
    std::string projectId;
    std::string privateKeyId;
    std::string clientEmail;
    std::string tokenUri;
    PrivateKey privateKey;  // RSA
};

// Reads a service-account key file. Error texts never quote the private key.
Result<ServiceAccountKey> loadServiceAccountKey(const std::string& path);

}  // namespace kelpcast
