/*
 * Builds a small set of certificates by running the openssl command once for each, writing a .key
 * and a .pem file into the given directory. The two authorities come first because signing a leaf
 * reads its authority's files back from disk. The first failing step ends the sequence, and its
 * error is returned in place of the paths.
 */
#include "brindle/internal/common/testing/testCerts.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace brindle::common::testing {
namespace {

// -nodes leaves the key files unencrypted, so openssl never stops to ask for a passphrase.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
constexpr const char* kServerNames = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";

// The command's output is discarded, so the error carries the full command line, which can be run
// by hand to see the cause.
Error run(const std::string& command) {
    std::string full = command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) return Error("test certificate command failed: " + command);
    return {};
}

// Without -CA the request signs itself, which makes the result a root.
Error makeCA(const std::filesystem::path& dir, const std::string& name, const std::string& cn) {
    return run(fmt::format("openssl req -x509 {} -keyout '{}/{}.key' -out '{}/{}.pem' -subj '/CN={}'", kNewKey,
                           dir.string(), name, dir.string(), name, cn));
}

// The single quotes keep a directory name with blanks as one shell word. CA:FALSE marks the result
// as an end certificate that cannot issue others.
Error makeLeaf(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
               const std::string& cn, const std::string& extension) {
    return run(fmt::format(
        "openssl req -x509 -CA '{0}/{1}.pem' -CAkey '{0}/{1}.key' {2} -keyout '{0}/{3}.key' -out '{0}/{3}.pem' "
        "-subj '/CN={4}' -addext '{5}' -addext 'basicConstraints=critical,CA:FALSE'",
        dir.string(), ca, kNewKey, name, cn, extension));
}

}  // namespace

Result<TestPKI> MakeTestPKI(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {{}, Error("cannot create " + dir.string() + ": " + ec.message())};

    Error err = makeCA(dir, "ca", "Brindle Test CA");
    if (!err) err = makeCA(dir, "otherca", "Brindle Other CA");
    if (!err) err = makeLeaf(dir, "ca", "server", "localhost", kServerNames);
    if (!err) err = makeLeaf(dir, "otherca", "otherserver", "localhost", kServerNames);
    if (!err) err = makeLeaf(dir, "ca", "client", "brindle client", "extendedKeyUsage=clientAuth");
    if (err) return {{}, err};
    auto path = [&](const char* file) { return (dir / file).string(); };
    // The paths fill the fields by position, so their order must match the declaration of TestPKI.
    TestPKI pki{dir,
                path("ca.pem"),          path("ca.key"),          path("server.pem"), path("server.key"),
                path("otherca.pem"),     path("otherca.key"),     path("otherserver.pem"),
                path("otherserver.key"), path("client.pem"),      path("client.key")};
    return {std::move(pki), {}};
}

}  // namespace brindle::common::testing
