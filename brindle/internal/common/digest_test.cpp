/*
 * Compares the digest and encoding functions with published vectors, so a wrong length, padding or
 * argument order shows up as a different text. HMAC results are raw bytes and pass through hex()
 * first; Base64 and Sha256Hex already return printable text.
 */
#include "brindle/internal/common/digest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brindle::common {
namespace {

// The loop variable is unsigned so that a byte such as 0xaa prints as "aa" and not as a negative
// number.
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// The test cases of RFC 2202, section 3.
TEST(Digest, HmacSha1MatchesTheRfc2202Vectors) {
    std::string counting;  // 0x01 .. 0x19
    for (char c = 1; c <= 25; ++c) counting.push_back(c);
    // The 80-byte keys exceed SHA-1's 64-byte block, so HMAC hashes them before use.
    struct Case {
        std::string key, data, digest;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(HmacSha1(c.key, c.data)), c.digest) << c.data.substr(0, 20);
}

// The test vectors of RFC 4648, section 10, and bytes that use "+" and "/".
TEST(Digest, Base64MatchesTheRfc4648Vectors) {
    // Lengths 0 to 6 cover each remainder by three: one byte left over ends in "==", two in "=".
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, hence "+/+/".
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64(c.bytes), c.text) << c.text;
}

// The examples of FIPS 180-2 (one block, two blocks) and the empty input.
TEST(Digest, Sha256HexMatchesTheFipsExamples) {
    // The 56-byte text fits one 64-byte block, but not together with the padding byte and the
    // 8-byte length, so a second block is needed.
    struct Case {
        std::string bytes, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.bytes), c.digest) << c.bytes;
}

}  // namespace
}  // namespace brindle::common
