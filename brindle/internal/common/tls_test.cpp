/*
 * Checks what GetTLSConfig makes of the three settings nodeSSLCert, nodeSSLKey and nodeSSLCa,
 * using real PEM files on disk. The suite builds one set of test certificates in a temporary
 * directory and the tests share it, adding files of their own through write(). A test puts paths
 * in the global configuration store with configure(), calls GetTLSConfig() and compares the mode,
 * the loaded PEM text and the error. One test calls loadX509KeyPair directly instead.
 */
#include "brindle/internal/common/tls.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/pkg/config/config.hpp"

namespace brindle::common {
namespace {

namespace fs = std::filesystem;

// Gives the file's bytes unchanged, so the tests can compare PEM text exactly. A file that cannot
// be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The certificates are static because they are made once for the whole suite; only the
// configuration store is reset between tests. Files that tests write stay until the suite ends, so
// each needs a name of its own.
class TLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory, which matters because the teardown deletes it whole.
        dir_ = fs::temp_directory_path() / ("brindle-tls-" + std::to_string(::getpid()));
        auto made = testing::MakeTestPKI(dir_);
        ASSERT_FALSE(made.err) << made.err.Text();
        pki_ = made.value;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    // The store is global to the process: without the reset, paths set by one test would still be
    // in force in the next.
    void SetUp() override { config::ResetForTest(); }

    // The stream is a temporary that closes at the end of its statement, so the text is on file
    // before the path is handed to the code under test.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    // Sets all three settings each time, with an empty string for one that is not wanted, so a
    // loop over cases carries nothing from one case to the next.
    void configure(const std::string& cert, const std::string& key, const std::string& ca) {
        config::Set("nodeSSLCert", cert);
        config::Set("nodeSSLKey", key);
        config::Set("nodeSSLCa", ca);
    }

    static inline fs::path dir_;
    static inline testing::TestPKI pki_;
};

TEST_F(TLSTest, NonSSLWhenCertificateOrKeyIsMissing) {
    struct Case {
        bool cert, key, ca;
    };
    // Nothing set, a certificate without its key, and a key without its certificate. The last two
    // also name a CA, which shows that a CA does not turn TLS on while the pair is incomplete.
    for (Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        configure(c.cert ? pki_.serverCert : "", c.key ? pki_.serverKey : "", c.ca ? pki_.caCert : "");
        TLSSetting s = GetTLSConfig();
        EXPECT_EQ(s.mode, "Non-SSL");
        EXPECT_FALSE(s.config.has_value());
        EXPECT_FALSE(s.err) << s.err.Text();
    }
}

TEST_F(TLSTest, SSLLoadsThePairAndTrustsTheSystemRoots) {
    configure(pki_.serverCert, pki_.serverKey, "");
    TLSSetting s = GetTLSConfig();
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(s.mode, "SSL");
    ASSERT_TRUE(s.config.has_value());
    EXPECT_EQ(s.config->certPem, slurp(pki_.serverCert));
    EXPECT_EQ(s.config->keyPem, slurp(pki_.serverKey));
    EXPECT_EQ(s.config->certFile, pki_.serverCert);
    EXPECT_EQ(s.config->keyFile, pki_.serverKey);
    EXPECT_TRUE(s.config->caPem.empty());
}

TEST_F(TLSTest, SSLWithCAUsesOnlyTheUsableCertificatesOfTheCAFile) {
    // A foreign block and a broken certificate around the real one are skipped.
    std::string ca = write("mixed-ca.pem", "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + slurp(pki_.caCert) +
                                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    configure(pki_.serverCert, pki_.serverKey, ca);
    TLSSetting s = GetTLSConfig();
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(s.mode, "SSL_with_CA");
    ASSERT_TRUE(s.config.has_value());
    // Equality with the plain CA file proves that both the JUNK block and the broken certificate
    // were dropped, while caFile still names the mixed file.
    EXPECT_EQ(s.config->caPem, slurp(pki_.caCert));
    EXPECT_EQ(s.config->caFile, ca);
}

TEST_F(TLSTest, CertificateFileMayCarryAChain) {
    // The server's own certificate comes first and its issuer second. The key is matched against
    // the first one; the reverse order is an error case in the next test.
    std::string chain = write("chain.pem", slurp(pki_.serverCert) + slurp(pki_.caCert));
    auto pair = loadX509KeyPair(chain, pki_.serverKey);
    ASSERT_FALSE(pair.err) << pair.err.Text();
    EXPECT_EQ(pair.value.certPem, slurp(chain));
}

// A file that cannot be read is named by its setting (TLSSetting::key and the
// start of the text); what OpenSSL refuses in a file that was read is not.
TEST_F(TLSTest, InvalidFilesAreErrorsOfTheirMode) {
    std::string empty = write("empty.pem", "");
    std::string chainWrongOrder = write("ca-first.pem", slurp(pki_.caCert) + slurp(pki_.serverCert));
    // A certificate padded past the 1 MiB bound with text that PEM readers skip.
    std::string huge = write("huge.pem", slurp(pki_.serverCert) + std::string(1 << 20, '#'));
    // An empty setting means that the failure belongs to no single file, as when two readable
    // files do not match.
    struct Case {
        const char* name;
        std::string cert, key, ca;
        std::string mode, error, setting;
    };
    const std::string missing = (dir_ / "missing.pem").string();
    const Case cases[] = {
        {"missing certificate", missing, pki_.serverKey, "", "SSL",
         "nodeSSLCert: open " + missing + ": No such file or directory", "nodeSSLCert"},
        {"missing key", pki_.serverCert, missing, "", "SSL",
         "nodeSSLKey: open " + missing + ": No such file or directory", "nodeSSLKey"},
        // FIFOs and endless devices are the reader's own cases (files_test); here the
        // empty /dev/null shows that the kind is refused, not the content.
        {"key is a device", pki_.serverCert, "/dev/null", "", "SSL",
         "nodeSSLKey: /dev/null is a character device, not a regular file", "nodeSSLKey"},
        {"certificate over the bound", huge, pki_.serverKey, "", "SSL",
         "nodeSSLCert: " + huge + " is larger than 1 MiB", "nodeSSLCert"},
        {"CA is a directory", pki_.serverCert, pki_.serverKey, dir_.string(), "SSL_with_CA",
         "nodeSSLCa: " + dir_.string() + " is a directory, not a regular file", "nodeSSLCa"},
        {"key of another certificate", pki_.serverCert, pki_.otherServerKey, "", "SSL",
         "tls: private key does not match public key", ""},
        {"leaf must come first", chainWrongOrder, pki_.serverKey, "", "SSL",
         "tls: private key does not match public key", ""},
        {"no certificate", pki_.serverKey, pki_.serverKey, "", "SSL",
         "tls: failed to find any PEM data in certificate input", ""},
        {"no key", pki_.serverCert, pki_.serverCert, "", "SSL", "tls: failed to find any PEM data in key input", ""},
        {"missing CA", pki_.serverCert, pki_.serverKey, missing, "SSL_with_CA",
         "nodeSSLCa: open " + missing + ": No such file or directory", "nodeSSLCa"},
        {"CA file without certificates", pki_.serverCert, pki_.serverKey, pki_.caKey, "SSL_with_CA",
         "failed to append CA", ""},
        {"empty CA file", pki_.serverCert, pki_.serverKey, empty, "SSL_with_CA", "failed to append CA", ""},
        // The CA is checked before the pair.
        {"empty CA file and bad pair", pki_.serverCert, pki_.otherServerKey, empty, "SSL_with_CA",
         "failed to append CA", ""},
        {"good CA and bad pair", pki_.serverCert, pki_.otherServerKey, pki_.caCert, "SSL_with_CA",
         "tls: private key does not match public key", ""},
    };
    // The trace puts the case's name in a failure message, and EXPECT instead of ASSERT lets the
    // remaining cases run after one fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.cert, c.key, c.ca);
        TLSSetting s = GetTLSConfig();
        // The mode is reported even when loading fails: it follows from which settings are filled
        // in, not from whether the files are usable.
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_FALSE(s.config.has_value());
        EXPECT_EQ(s.err.Text(), c.error);
        EXPECT_EQ(s.key, c.setting);
    }
}

}  // namespace
}  // namespace brindle::common
