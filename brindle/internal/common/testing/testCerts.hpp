#pragma once

#include <filesystem>
#include <string>

#include "brindle/pkg/types/error.hpp"

// Certificates for tests, made at test time with the openssl command (no private
// key lives in the repository). All keys are EC P-256 and valid for two days.
//
//   auto pki = testing::MakeTestPKI(dir);   // dir is created; remove it afterwards
//   pki.value.serverCert / serverKey          // "localhost", 127.0.0.1 and ::1, signed by caCert
//   pki.value.otherServerCert / otherServerKey // the same names, signed by otherCaCert
//   pki.value.clientCert / clientKey          // a client certificate signed by caCert
namespace brindle::common::testing {

struct TestPKI {
    std::filesystem::path dir;
    std::string caCert, caKey;
    std::string serverCert, serverKey;
    std::string otherCaCert, otherCaKey;
    std::string otherServerCert, otherServerKey;
    std::string clientCert, clientKey;
};

Result<TestPKI> MakeTestPKI(const std::filesystem::path& dir);

}  // namespace brindle::common::testing
