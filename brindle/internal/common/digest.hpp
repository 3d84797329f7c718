#pragma once

#include <string>
#include <string_view>

// Encodings and message authentication codes made with OpenSSL.
namespace brindle::common {

// Standard Base64 with padding (the alphabet with "+" and "/").
std::string Base64(std::string_view bytes);

// The 20 bytes of HMAC-SHA1 of the message under the key.
std::string HmacSha1(std::string_view key, std::string_view message);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits: a name for a secret
// (a session id) where the secret itself must not be stored.
std::string Sha256Hex(std::string_view bytes);

}  // namespace brindle::common
