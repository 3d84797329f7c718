/*
 * Loads a service-account key file into the fields that sending needs and checks them on the way.
 * The text is read, parsed as JSON, tested for its type and required members, and its PEM text
 * turned into an OpenSSL key; the first failure ends the load with an error that names the path.
 * Buffers that held the file text or the PEM text are overwritten once they are used.
 */
#include "serviceAccount.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "jsonInput.hpp"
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

// A missing member and one of another JSON type both give an empty text, which callers treat as
// absent.
std::string textMember(const json& key, const char* name) {
    auto it = key.find(name);
    return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An encrypted key would make OpenSSL ask for a pass phrase; refuse instead.
int noPassphrase(char*, int, int, void*) { return -1; }

Result<PrivateKey> parseRsaKey(std::string& pem) {
    // Declared before the BIO, so it runs after the BIO is freed: the BIO reads straight from this
    // buffer without copying it. The caller's text holds only zero bytes afterwards.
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

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 6 to 30 lower-case letters, digits and hyphens; a letter first, no hyphen last.
bool isPlainProjectId(std::string_view id) {
    if (id.size() < 6 || id.size() > 30 || !(id.front() >= 'a' && id.front() <= 'z') || id.back() == '-') return false;
    for (char c : id) {
        if (!isLowerOrDigit(c) && c != '-') return false;
    }
    return true;
}

// The domain part of an older domain-scoped id ("example.com:my-project").
bool isDomainName(std::string_view domain) {
    if (domain.empty() || domain.size() > 253 || domain.front() == '.' || domain.back() == '.') return false;
    for (size_t i = 0; i < domain.size(); ++i) {
        char c = domain[i];
        // Looking one back is in range, because a leading dot was refused above and so i is at
        // least 1 here.
        if (c == '.' && domain[i - 1] == '.') return false;
        if (!isLowerOrDigit(c) && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

bool isProjectId(std::string_view id) {
    // Splits at the last colon: "example.com:my-project" gives the domain "example.com" and the id
    // "my-project". A second colon would fall into the domain part, which refuses it.
    auto colon = id.rfind(':');
    if (colon == std::string_view::npos) return isPlainProjectId(id);
    return isDomainName(id.substr(0, colon)) && isPlainProjectId(id.substr(colon + 1));
}

Result<ServiceAccountKey> loadServiceAccountKey(const std::string& path) {
    auto text = readFile(path);
    if (text.err) return {{}, text.err};
    // Destroyed before the text it refers to, so the wipe covers each return below while the
    // memory is still owned.
    Wiped wipeText{text.value};
    auto parsed = parseJsonInput(text.value, path);
    // Only this parser error is passed on; other parse failures get the general text below.
    if (parsed.tooDeep) return {{}, parsed.err};
    json& key = parsed.value;
    if (parsed.err || !key.is_object()) return {{}, Error(fmt::format("{} is not a JSON service-account key", path))};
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
        // The parsed document holds its own copy of the key, which wiping the file text does not
        // reach. The copy in pem is wiped by parseRsaKey.
        OPENSSL_cleanse(inJson.data(), inJson.size());
    }
    auto privateKey = parseRsaKey(pem);
    if (privateKey.err) return {{}, Error(fmt::format("{}: {}", path, privateKey.err.Text()))};
    out.privateKey = std::move(privateKey.value);
    // The id becomes a segment of the send URL; only the documented forms get there.
    if (!isProjectId(out.projectId)) {
        return {{}, Error(fmt::format("{} names a \"project_id\" that is not a Google Cloud project id", path))};
    }
    return {std::move(out), {}};
}

}  // namespace kelpcast
