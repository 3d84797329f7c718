#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "brindle/internal/httpClient/testing/testServer.hpp"

// A TestServer handler that demands NTLM: it answers 401 "WWW-Authenticate: NTLM"
// to a request without it, a challenge with target information (so that the client
// must answer with NTLMv2) to the negotiate message, and checks the NTLMv2 response
// of the authenticate message against the known password (MD4 and HMAC-MD5), per
// connection. Authenticated requests get `reply`, failed ones 401.
//
//   auto ntlm = std::make_shared<testhttp::NTLMHandler>("secret", testhttp::Reply::Text(200, "ok"));
//   testhttp::TestServer server(ntlm->Handler());
namespace brindle::testhttp {

class NTLMHandler : public std::enable_shared_from_this<NTLMHandler> {
public:
    NTLMHandler(std::string password, Reply reply, std::string scheme = "NTLM");

    testhttp::Handler Handler();

    // What the last authenticate message carried, and how many were accepted.
    struct Seen {
        std::string user, domain;
        int accepted = 0;
        int rejected = 0;
    };
    Seen Authenticated() const;

private:
    Reply answer(const RecordedRequest& request);
    Reply challenge(uint64_t connection);
    Reply verify(uint64_t connection, const std::string& message);

    const std::string password_;
    const Reply reply_;
    const std::string scheme_;
    // Written by the server thread only; read by the test.
    mutable std::mutex mutex_;
    std::map<uint64_t, std::string> challenges_;  // per connection
    Seen seen_;
};

}  // namespace brindle::testhttp
