/*
 * Plays the server side of an NTLM handshake. The answer method decodes the Authorization header
 * and branches on the message type: type 1 goes to challenge, which stores the server challenge
 * under the connection's number, and type 3 goes to verify, which takes it out again and
 * recomputes the client's proof from the known password. Both messages must therefore arrive on
 * the same connection and in that order. The mutex guards the stored challenges and the recorded
 * outcome; password, reply and scheme are const and read without it.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // MD4 is only reachable through the low-level API without the legacy provider
#include "brindle/internal/httpClient/testing/ntlmHandler.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cctype>
#include <cstring>

namespace brindle::testhttp {
namespace {

std::string base64Decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Malformed input gives an empty string, which answer then rejects as too short.
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" yields n = 3, and taking off
    // the two '=' leaves the one real byte.
    size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string base64Encode(const std::string& data) {
    // Four characters for every three bytes begun: 4 bytes need 8. EVP_EncodeBlock also writes a
    // closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Correct for ASCII only, since each byte becomes one code unit with a zero high byte: "AB"
// becomes 41 00 42 00.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Keeps the low byte of each code unit, so text outside Latin-1 is not preserved.
std::string fromUtf16le(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 2) out.push_back(data[i]);
    return out;
}

// Little-endian, like put32 and get. The bytes at `at` must already exist, because the string is
// not grown.
void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    // Starts at the highest byte, so 03 00 00 00 reads as 3. The cast keeps bytes of 0x80 and
    // above from being sign-extended into the result.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The bytes of a security buffer (length, allocated length, offset) at `at`.
std::string field(const std::string& msg, size_t at) {
    if (msg.size() < at + 8) return {};
    size_t len = get(msg, at, 2), offset = get(msg, at + 4, 4);
    // The length and offset come from the client, so the range is checked before it is cut out. A
    // bad one yields an empty string, which for the NT response makes verify fail.
    if (offset + len > msg.size()) return {};
    return msg.substr(offset, len);
}

std::string hmacMD5(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string md4(const std::string& data) {
    unsigned char out[MD4_DIGEST_LENGTH];
    MD4(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Extended session security with target information: clients answer with NTLMv2.
constexpr uint32_t kUnicode = 0x00000001, kNTLM = 0x00000200, kExtendedSecurity = 0x00080000,
                   kTargetInfo = 0x00800000;

// The bare scheme invites the client to begin; the scheme followed by base64 text carries the
// challenge.
Reply unauthorized(const std::string& authenticate) {
    return Reply{401, {{"WWW-Authenticate", authenticate}}, "unauthorized"};
}

}  // namespace

NTLMHandler::NTLMHandler(std::string password, Reply reply, std::string scheme)
    : password_(std::move(password)), reply_(std::move(reply)), scheme_(std::move(scheme)) {}

// The lambda holds a shared_ptr, so the object lives as long as the returned handler. It must
// already be owned by a shared_ptr, or shared_from_this throws.
testhttp::Handler NTLMHandler::Handler() {
    return [self = shared_from_this()](const RecordedRequest& r) { return self->answer(r); };
}

NTLMHandler::Seen NTLMHandler::Authenticated() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

Reply NTLMHandler::answer(const RecordedRequest& request) {
    auto authorization = request.Header("Authorization").value_or("");
    const std::string prefix = scheme_ + " ";
    if (authorization.rfind(prefix, 0) != 0) return unauthorized(scheme_);
    std::string message = base64Decode(authorization.substr(prefix.size()));
    // Twelve bytes cover the signature and the message type read below. The explicit length of 8
    // keeps the NUL that ends the signature.
    if (message.size() < 12 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0)
        return unauthorized(scheme_);
    switch (get(message, 8, 4)) {
        case 1: return challenge(request.connection);
        case 3: return verify(request.connection, message);
        default: return unauthorized(scheme_);
    }
}

Reply NTLMHandler::challenge(uint64_t connection) {
    // A fixed value without zero bytes, so the string takes all eight. It must not be empty:
    // verify reads an empty one as "no challenge was sent".
    std::string serverChallenge = "\x01\x23\x45\x67\x89\xab\xcd\xef";
    // AV pairs: the NetBIOS domain name, then the end of the list.
    std::string domain = utf16le("TESTDOM");
    // Each pair is an id, a length and the value. "TESTDOM" takes 14 bytes in UTF-16, so info has
    // 4 + 14 + 4 = 22 bytes.
    std::string info(4, '\0');
    put16(info, 0, 2);
    put16(info, 2, static_cast<uint16_t>(domain.size()));
    info += domain + std::string(4, '\0');

    // A 48-byte fixed part, then the domain at offset 48 and info at 48 + 14 = 62, for 84 bytes in
    // all. The offsets written below depend on this order of appending.
    std::string msg(48, '\0');
    msg.replace(0, 8, std::string("NTLMSSP\0", 8));
    put32(msg, 8, 2);
    put16(msg, 12, static_cast<uint16_t>(domain.size()));  // target name
    put16(msg, 14, static_cast<uint16_t>(domain.size()));
    put32(msg, 16, 48);
    put32(msg, 20, kUnicode | kNTLM | kExtendedSecurity | kTargetInfo);
    msg.replace(24, 8, serverChallenge);
    put16(msg, 40, static_cast<uint16_t>(info.size()));
    put16(msg, 42, static_cast<uint16_t>(info.size()));
    put32(msg, 44, static_cast<uint32_t>(48 + domain.size()));
    msg += domain + info;
    {
        std::lock_guard lock(mutex_);
        challenges_[connection] = serverChallenge;
    }
    return unauthorized(scheme_ + " " + base64Encode(msg));
}

Reply NTLMHandler::verify(uint64_t connection, const std::string& message) {
    std::string serverChallenge;
    {
        std::lock_guard lock(mutex_);
        // For an unknown connection operator[] gives an empty string, which fails the check below.
        // The erase makes each challenge good for one attempt.
        serverChallenge = challenges_[connection];
        challenges_.erase(connection);
    }
    std::string nt = field(message, 20);
    std::string domain = fromUtf16le(field(message, 28));
    std::string user = fromUtf16le(field(message, 36));
    bool ok = false;
    if (!serverChallenge.empty() && nt.size() > 16) {  // NTLMv2: 16-byte proof, then the client's blob
        std::string upperUser = user;
        // The NTLMv2 key uses the user name in upper case but the domain as sent; seen_ keeps the
        // user's original spelling.
        for (char& c : upperUser) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string key = hmacMD5(md4(utf16le(password_)), utf16le(upperUser) + utf16le(domain));
        // The client's proof covers the server challenge and its own blob. A 24-byte NTLMv1
        // response passes the length test above but does not match here.
        ok = hmacMD5(key, serverChallenge + nt.substr(16)) == nt.substr(0, 16);
    }
    // Failed attempts are recorded too, so user and domain may belong to a rejected message.
    std::lock_guard lock(mutex_);
    seen_.user = user;
    seen_.domain = domain;
    (ok ? seen_.accepted : seen_.rejected)++;
    return ok ? reply_ : unauthorized(scheme_);
}

}  // namespace brindle::testhttp
