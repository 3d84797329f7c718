/*
 * Plays the two remote sides of a push run on the loopback interface: an OAuth token endpoint and
 * an FCM send endpoint. Both sit on a small HTTP server that gives each connection its own thread
 * and passes each request to a handler. The OAuth side verifies the signed assertion and remembers
 * the tokens it issues; the FCM side accepts only those, then lets the prefix of the device token
 * choose the reply. Handlers run on several threads at once, so the recorded lists are guarded by
 * a mutex, and tests read copies of them.
 */
#include "testPeers.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "testSupport.hpp"

namespace kelpcast::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

std::string lower(std::string text) {
    // The cast matters: tolower is undefined for negative values, which a plain char may hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            // For "%41" the two digits after the sign give 0x41, "A". A percent sign with fewer
            // than two characters after it is kept as it stands.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> form;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        // A name without "=" gets an empty value, and a repeated name keeps its last one.
        form[percentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    }
    return form;
}

std::string base64UrlDecode(std::string text) {
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // JWT segments come without padding, which EVP_DecodeBlock needs. A 256-byte signature arrives
    // as 342 characters: 342 % 4 is 2, so two "=" are added to make 344.
    size_t padding = (4 - text.size() % 4) % 4;
    text.append(padding, '=');
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off: 344 / 4 * 3 =
    // 258, less 2, is 256.
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

bool verifyRs256(EVP_PKEY* key, const std::string& input, const std::string& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only 1 means success in these calls; a wrong signature gives 0 and other failures may be
    // negative, so testing for non-zero would accept errors.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    std::string out;
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

// Builds an error body in FCM's shape: the general status stands beside the code, while the
// FCM-specific code sits in the details.
PeerReply fcmError(int status, const std::string& statusText, const std::string& code) {
    json error{{"code", status}, {"message", "test refusal: " + code}, {"status", statusText}};
    error["details"] = json::array(
        {{{"@type", "type.googleapis.com/google.firebase.fcm.v1.FcmError"}, {"errorCode", code}}});
    return {status, json{{"error", error}}.dump()};
}

}  // namespace

// --- TestHttpServer ---

struct TestHttpServer::Impl {
    Handler handler;
    asio::io_context ioc;
    // Port 0 lets the system pick a free port, so several servers can run side by side; Port()
    // asks the acceptor which one it got.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::atomic<bool> stopping{false};
    std::mutex mu;  // guards the two lists below; written by the accepting thread and by Stop
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> connections;
    std::thread accepting;

    void acceptLoop() {
        while (!stopping) {
            // Shared by the list and the connection's thread, so that stop can still shut the
            // socket down after the thread has returned.
            auto socket = std::make_shared<tcp::socket>(ioc);
            boost::system::error_code ec;
            acceptor.accept(*socket, ec);
            // Tested again after accept returns, since the connection that ended the wait may be
            // the one stop made to wake this thread.
            if (stopping) break;
            if (ec) continue;
            std::lock_guard lock(mu);
            sockets.push_back(socket);
            connections.emplace_back([this, socket] { serve(*socket); });
        }
    }

    void serve(tcp::socket& socket) {
        // Lives as long as the connection: a read may take in bytes of the next request, which
        // must be there for the next round.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(socket, buffer, req, ec);
            if (ec) return;
            PeerRequest request{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
            // Names are stored in lower case, so handlers must look them up that way, as with
            // "authorization".
            for (const auto& field : req) request.headers[lower(std::string(field.name_string()))] = field.value();
            PeerReply reply = handler(request);
            if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
            if (reply.drop) {
                ::shutdown(socket.native_handle(), SHUT_RDWR);
                // The client sees the connection end without any HTTP answer.
                return;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, "application/json; charset=UTF-8");
            for (const auto& [name, value] : reply.headers) res.set(name, value);
            res.keep_alive(req.keep_alive());
            res.body() = reply.body;
            // Sets Content-Length from the body, so it has to come after the body is assigned.
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }

    void stop() {
        // Must be set before the waking connection is made, or the accepting thread would serve it
        // and wait again.
        stopping = true;
        {
            // Wake the accepting thread with one last connection.
            tcp::socket waker(ioc);
            boost::system::error_code ec;
            waker.connect(acceptor.local_endpoint(), ec);
            accepting.join();
        }
        std::lock_guard lock(mu);
        // The accepting thread has ended, so both lists are final. Shutting the sockets down ends
        // reads that wait on idle connections; without it the joins below could wait for ever.
        // Connection threads never take this mutex, so holding it here cannot block them.
        for (auto& s : sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
        for (auto& t : connections) t.join();
    }
};

TestHttpServer::TestHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    // Started last, because a connection may reach the handler as soon as this thread runs.
    impl_->accepting = std::thread([this] { impl_->acceptLoop(); });
}

// Waits for all threads, including a handler that is still sleeping, so no handler runs once this
// returns.
TestHttpServer::~TestHttpServer() { impl_->stop(); }

uint16_t TestHttpServer::Port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TestHttpServer::BaseURL() const { return fmt::format("http://127.0.0.1:{}", Port()); }

// --- keys ---

KeyPair::KeyPair() : key(EVP_RSA_gen(2048)) {}
KeyPair::~KeyPair() { EVP_PKEY_free(key); }

std::string KeyPair::PrivatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the PEM is unencrypted and loads without a pass phrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
    // freed.
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string KeyPair::PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

// The fixed "private_key_id" must stay equal to the "kid" that TestOAuthServer::check expects in
// the assertion's header.
void WriteServiceAccountKey(const std::string& path, const KeyPair& key, const std::string& projectId,
                            const std::string& clientEmail, const std::string& tokenUri) {
    json file{
        {"type", "service_account"},
        {"project_id", projectId},
        {"private_key_id", "test-key-id"},
        {"private_key", key.PrivatePem()},
        {"client_email", clientEmail},
        {"client_id", "100000000000000000001"},
        {"auth_uri", "https://accounts.example.invalid/o/oauth2/auth"},
        {"token_uri", tokenUri},
        {"auth_provider_x509_cert_url", "https://www.example.invalid/oauth2/v1/certs"},
        {"client_x509_cert_url", "https://www.example.invalid/robot/v1/metadata/x509/test"},
    };
    WriteFile(path, file.dump(2), 0600);
}

// --- TestOAuthServer ---

TestOAuthServer::TestOAuthServer(const KeyPair& verifyWith, std::string clientEmail, int expiresIn)
    : key_(verifyWith),
      clientEmail_(std::move(clientEmail)),
      expiresIn_(expiresIn),
      server_([this](const PeerRequest& r) { return handle(r); }) {}

bool TestOAuthServer::Issued(const std::string& accessToken) const {
    std::lock_guard lock(mu_);
    // Age is not looked at: "expires_in" is only told to the client, and a token past it still
    // counts as issued here.
    return issued_.contains(accessToken);
}

std::vector<std::string> TestOAuthServer::Refusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
}

// Gives the first thing wrong with a token request, or an empty text when it is acceptable. The
// cheap checks of the form come first and the signature last.
std::string TestOAuthServer::check(const PeerRequest& request) const {
    if (request.method != "POST" || request.target != "/token") return "not a POST to /token";
    if (request.headers.count("content-type") == 0 ||
        request.headers.at("content-type") != "application/x-www-form-urlencoded") {
        return "not a form";
    }
    auto form = parseForm(request.body);
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") return "wrong grant_type";
    const std::string& assertion = form["assertion"];
    auto dot1 = assertion.find('.');
    // For "h.c.s" the dots are at 1 and 3, so the header is "h", the claims "c" and the signature
    // "s".
    auto dot2 = assertion.find('.', dot1 == std::string::npos ? 0 : dot1 + 1);
    if (dot1 == std::string::npos || dot2 == std::string::npos) return "assertion is not a JWT";
    // With exceptions off, broken JSON gives a discarded value, which fails the comparisons below
    // instead of throwing.
    json header = json::parse(base64UrlDecode(assertion.substr(0, dot1)), nullptr, false);
    json claims = json::parse(base64UrlDecode(assertion.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
    if (header != json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "test-key-id"}}) return "wrong header " + header.dump();
    // The object test must come first, since value() throws on other JSON types.
    if (!claims.is_object() || claims.value("iss", "") != clientEmail_ ||
        claims.value("scope", "") != "https://www.googleapis.com/auth/firebase.messaging" ||
        claims.value("aud", "") != TokenURI()) {
        return "wrong claims " + claims.dump();
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    long iat = claims.value("iat", 0L), exp = claims.value("exp", 0L);
    // The issue time may differ from this clock by up to 300 seconds either way, but the lifetime
    // must be exactly 3600.
    if (std::abs(iat - now) > 300 || exp - iat != 3600) return "wrong times " + claims.dump();
    // The signature covers the encoded header and claims with the dot between them, "h.c" in the
    // example, not their decoded form.
    if (!verifyRs256(key_.key, assertion.substr(0, dot2), base64UrlDecode(assertion.substr(dot2 + 1)))) {
        return "bad signature";
    }
    return {};
}

PeerReply TestOAuthServer::handle(const PeerRequest& request) {
    ++requests_;
    // Runs before the lock is taken, so parallel requests do not wait for each other's signature
    // check.
    std::string problem = check(request);
    std::lock_guard lock(mu_);
    if (!problem.empty()) {
        refusals_.push_back(problem);
        return {400, json{{"error", "invalid_grant"}, {"error_description", problem}}.dump()};
    }
    // 16 random bytes give 32 hex digits, so each grant in effect gets a token of its own.
    std::string token = "ya29.test-" + randomHex(16);
    issued_.insert(token);
    return {200, json{{"access_token", token}, {"expires_in", expiresIn_}, {"token_type", "Bearer"}}.dump()};
}

// --- TestFCMServer ---

TestFCMServer::TestFCMServer(const TestOAuthServer& oauth, std::string projectId, std::chrono::milliseconds delay)
    : oauth_(oauth), projectId_(std::move(projectId)), delay_(delay),
      server_([this](const PeerRequest& r) { return handle(r); }) {}

std::vector<json> TestFCMServer::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<json> TestFCMServer::Messages() const {
    std::vector<json> messages;
    // The member is there because handle records a body only after finding a message with a token
    // in it.
    for (const auto& r : Requests()) messages.push_back(r["message"]);
    return messages;
}

std::vector<std::chrono::steady_clock::time_point> TestFCMServer::Tries(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = tries_.find(token);
    return it == tries_.end() ? std::vector<std::chrono::steady_clock::time_point>() : it->second;
}

std::vector<TestFCMServer::Span> TestFCMServer::Spans() const {
    std::lock_guard lock(mu_);
    return spans_;
}

PeerReply TestFCMServer::handle(const PeerRequest& request) {
    auto arrived = std::chrono::steady_clock::now();
    std::string token;
    int now = ++inFlight_;
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen 2, if
    // another thread stores 4 first, seen becomes 4 and the loop ends.
    for (int seen = maxInFlight_; now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    // Slept while the request counts as in flight, so that sends made in parallel overlap
    // measurably.
    std::this_thread::sleep_for(delay_);
    // A lambda, so that each early reply still passes through the bookkeeping after it.
    PeerReply reply = [&]() -> PeerReply {
        if (request.method != "POST" || request.target != "/v1/projects/" + projectId_ + "/messages:send") {
            return {404, R"({"error":{"code":404,"status":"NOT_FOUND"}})"};
        }
        auto auth = request.headers.find("authorization");
        if (auth == request.headers.end() || !auth->second.starts_with("Bearer ") ||
            !oauth_.Issued(auth->second.substr(7))) {
            ++unauthorized_;
            return {401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})"};
        }
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("message") || !body["message"]["token"].is_string()) {
            return fcmError(400, "INVALID_ARGUMENT", "INVALID_ARGUMENT");
        }
        // Set only once the request has passed the checks above; those refused earlier leave it
        // empty and record no span.
        token = body["message"]["token"];
        size_t count = 0;
        size_t tries = 0;
        {
            std::lock_guard lock(mu_);
            // Recorded before the reply is chosen, so refused sends and repeated tries are in the
            // list too.
            requests_.push_back(body);
            count = requests_.size();
            tries_[token].push_back(std::chrono::steady_clock::now());
            // Counted under the lock and kept in a local, so the choice below goes by this
            // request's own place among the tries.
            tries = tries_[token].size();
        }
        if (token.starts_with("unreg")) return fcmError(404, "NOT_FOUND", "UNREGISTERED");
        if (token.starts_with("bad")) return fcmError(400, "INVALID_ARGUMENT", "INVALID_ARGUMENT");
        if (token.starts_with("e403")) return fcmError(403, "PERMISSION_DENIED", "SENDER_ID_MISMATCH");
        // The status is never sent, because the server closes the connection first.
        if (token.starts_with("drop")) return {0, "", true};
        // "e503" fails on each try, while "flaky" fails on the first only and succeeds when sent
        // again.
        if (token.starts_with("e503") || (token.starts_with("flaky") && tries == 1)) {
            return fcmError(503, "UNAVAILABLE", "UNAVAILABLE");
        }
        if (token.starts_with("quota") && tries == 1) {
            PeerReply busy = fcmError(429, "RESOURCE_EXHAUSTED", "QUOTA_EXCEEDED");
            busy.headers.emplace_back("Retry-After", "1");
            return busy;
        }
        if (token.starts_with("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return {200, json{{"name", fmt::format("projects/{}/messages/{}", projectId_, count)}}.dump()};
    }();
    --inFlight_;
    if (!token.empty()) {
        std::lock_guard lock(mu_);
        // The end is taken before the server writes the reply, so a span covers the handling and
        // not the transfer.
        spans_.push_back({token, arrived, std::chrono::steady_clock::now()});
    }
    return reply;
}

}  // namespace kelpcast::testing
