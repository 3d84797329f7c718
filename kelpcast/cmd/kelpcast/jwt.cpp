#include "jwt.hpp"

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelpcast {
namespace {

Result<std::string> signRs256(EVP_PKEY* key, std::string_view input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    auto data = reinterpret_cast<const unsigned char*>(input.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, data, input.size()) != 1) {
        return {{}, Error("cannot sign the OAuth assertion")};
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data, input.size()) != 1) {
        return {{}, Error("cannot sign the OAuth assertion")};
    }
    signature.resize(size);
    return {std::move(signature), {}};
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    std::string text(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

Result<std::string> signAssertion(const ServiceAccountKey& key, std::chrono::system_clock::time_point now) {
    nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key.privateKeyId.empty()) header["kid"] = key.privateKeyId;
    auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    nlohmann::ordered_json claims{
        {"iss", key.clientEmail},
        {"scope", kMessagingScope},
        {"aud", key.tokenUri},
        {"iat", iat},
        {"exp", iat + kAssertionLifetime.count()},
    };
    std::string signingInput = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
    auto signature = signRs256(key.privateKey.get(), signingInput);
    if (signature.err) return signature;
    return {signingInput + "." + base64UrlEncode(signature.value), {}};
}

}  // namespace kelpcast
