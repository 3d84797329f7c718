#pragma once

// Stand-ins for Google's OAuth token endpoint and FCM, for tests and
// benchmarks: plain HTTP on 127.0.0.1, one thread per connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace kelpcast::testing {

struct PeerRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct PeerReply {
    int status = 200;
    std::string body;
    bool drop = false;  // close the connection without answering
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::string>> headers;
};

class TestHttpServer {
public:
    using Handler = std::function<PeerReply(const PeerRequest&)>;
    explicit TestHttpServer(Handler handler);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::string BaseURL() const;  // http://127.0.0.1:<port>
    uint16_t Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An RSA key pair made for one test; the private half never leaves the test.
struct KeyPair {
    KeyPair();
    ~KeyPair();
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
    std::string PrivatePem() const;
    std::string PublicPem() const;
    EVP_PKEY* key;
};

// Writes a service-account key file in Google's format.
void WriteServiceAccountKey(const std::string& path, const KeyPair& key, const std::string& projectId,
                            const std::string& clientEmail, const std::string& tokenUri);

// A token endpoint that checks the grant type, the assertion's header and
// claims and its RS256 signature against `verifyWith`, and issues a fresh
// access token, valid for `expiresIn` seconds, for each good assertion.
class TestOAuthServer {
public:
    TestOAuthServer(const KeyPair& verifyWith, std::string clientEmail, int expiresIn = 3599);
    std::string TokenURI() const { return server_.BaseURL() + "/token"; }
    bool Issued(const std::string& accessToken) const;
    int Requests() const { return requests_; }
    std::vector<std::string> Refusals() const;

private:
    PeerReply handle(const PeerRequest& request);
    std::string check(const PeerRequest& request) const;  // empty when the assertion is good

    const KeyPair& key_;
    std::string clientEmail_;
    int expiresIn_;
    mutable std::mutex mu_;
    std::set<std::string> issued_;
    std::vector<std::string> refusals_;
    std::atomic<int> requests_{0};
    TestHttpServer server_;  // last: its threads use the members above
};

// An FCM v1 endpoint that checks the bearer token, records every message and
// answers by the token's first word: "unreg…" UNREGISTERED, "bad…"
// INVALID_ARGUMENT, "e403…" SENDER_ID_MISMATCH, "drop…" no answer at all,
// "e503…" always 503, "flaky…" 503 on the first try, "quota…" 429 with
// "Retry-After: 1" on the first try, "slow…" success 300 ms later than the
// others, anything else success.
class TestFCMServer {
public:
    TestFCMServer(const TestOAuthServer& oauth, std::string projectId,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    std::string Endpoint() const { return server_.BaseURL(); }
    std::vector<nlohmann::json> Messages() const;  // the "message" members, in arrival order
    std::vector<nlohmann::json> Requests() const;  // the whole request bodies, in arrival order
    // When each try for a token arrived.
    std::vector<std::chrono::steady_clock::time_point> Tries(const std::string& token) const;
    // One send as the endpoint saw it: from its arrival to its answer.
    struct Span {
        std::string token;
        std::chrono::steady_clock::time_point arrived, answered;
    };
    std::vector<Span> Spans() const;  // in order of the answers
    int Unauthorized() const { return unauthorized_; }
    int MaxInFlight() const { return maxInFlight_; }

private:
    PeerReply handle(const PeerRequest& request);

    const TestOAuthServer& oauth_;
    std::string projectId_;
    std::chrono::milliseconds delay_;
    mutable std::mutex mu_;
    std::vector<nlohmann::json> requests_;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> tries_;
    std::vector<Span> spans_;
    std::atomic<int> unauthorized_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
    TestHttpServer server_;
};

}  // namespace kelpcast::testing
