#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// A Google Cloud project id: 6 to 30 lower-case letters, digits and hyphens,
// starting with a letter and not ending with a hyphen, optionally scoped by a
// domain as older projects are ("example.com:my-project"). Every character of
// such an id may stand in a URL path segment as it is.
bool isProjectId(std::string_view id);

// Reads a service-account key file. Error texts never quote the private key.
Result<ServiceAccountKey> loadServiceAccountKey(const std::string& path);

}  // namespace kelpcast
