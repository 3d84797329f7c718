#include "serviceAccount.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "pushFiles.hpp"

namespace kelpcast {
namespace {

using nlohmann::json;

// Where Google issues access tokens when a key file names no "token_uri".
constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";

// Wipes a text that held key material before its memory is given back.
struct Wiped {
    std::string& text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string textMember(const json& key, const char* name) {
    auto it = key.find(name);
    return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An encrypted key would make OpenSSL ask for a pass phrase; refuse instead.
int noPassphrase(char*, int, int, void*) { return -1; }

Result<PrivateKey> parseRsaKey(std::string& pem) {
    Wiped wipe{pem};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) return {nullptr, Error("the \"private_key\" of the key file is not a PEM private key")};
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return {nullptr, Error("the \"private_key\" of the key file is not an RSA key")};
    }
    return {std::move(key), {}};
}

}  // namespace

Result<ServiceAccountKey> loadServiceAccountKey(const std::string& path) {
    auto text = readFile(path);
    if (text.err) return {{}, text.err};
    Wiped wipeText{text.value};
    json key = json::parse(text.value, nullptr, false);
    if (key.is_discarded() || !key.is_object()) {
        return {{}, Error(fmt::format("{} is not a JSON service-account key", path))};
    }
    if (textMember(key, "type") != "service_account") {
        return {{}, Error(fmt::format("{} is not a service-account key (\"type\" is not \"service_account\")", path))};
    }
    ServiceAccountKey out;
    out.projectId = textMember(key, "project_id");
    out.privateKeyId = textMember(key, "private_key_id");
    out.clientEmail = textMember(key, "client_email");
    out.tokenUri = textMember(key, "token_uri");
    if (out.tokenUri.empty()) out.tokenUri = kDefaultTokenUri;
    if (out.projectId.empty()) return {{}, Error(fmt::format("{} names no \"project_id\"", path))};
    if (out.clientEmail.empty()) return {{}, Error(fmt::format("{} names no \"client_email\"", path))};

    std::string pem;
    if (auto it = key.find("private_key"); it != key.end() && it->is_string()) {
        auto& inJson = it->get_ref<std::string&>();
        pem = inJson;
        OPENSSL_cleanse(inJson.data(), inJson.size());
    }
    auto privateKey = parseRsaKey(pem);
    if (privateKey.err) return {{}, Error(fmt::format("{}: {}", path, privateKey.err.Text()))};
    out.privateKey = std::move(privateKey.value);
    return {std::move(out), {}};
}

}  // namespace kelpcast
