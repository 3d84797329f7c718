#include "httpTransport.hpp"

#include <algorithm>
#include <map>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kelpcast {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// No send may hang the run for ever; a stuck request counts as a transport failure.
constexpr long kRequestTimeoutSeconds = 120;
// Answers of FCM and of the token endpoint are small; anything larger is not theirs.
constexpr size_t kMaxAnswerBytes = 1 << 20;
// Idle connections kept for later requests. curl's own default follows the
// number of transfers added, so the connections of a full window of batches
// would be closed while its last answers trickle in, and opened anew for the
// next window.
constexpr long kConnectionsKept = 32;
// Connections to one host at most. A request that finds every HTTP/2
// connection at the server's stream limit would otherwise open a connection of
// its own (a hundred requests, a hundred TLS handshakes); with the cap it
// waits for a stream on one of them.
constexpr long kConnectionsPerHost = 8;
// The longest Retry-After taken from an answer; a longer one is cut to this.
constexpr curl_off_t kMaxRetryAfterSeconds = 3600;

// One transfer in flight, with what curl needs to outlive the call that adds it.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpPost request;
    char errorText[CURL_ERROR_SIZE] = {};
    HttpAnswer answer;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    size_t n = size * count;
    if (body->size() + n > kMaxAnswerBytes) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

void configure(Transfer& t, const TransportSettings& settings, HttpTransport::Id id) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    for (const auto& h : t.request.headers) t.headers = curl_slist_append(t.headers, h.c_str());
    // Without this curl waits for "100 Continue" before sending a larger body.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for a connection that is being set up and multiplex on it rather than opening another.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t.answer.body);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    if (!settings.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
}

void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.answer.status);
        curl_off_t retryAfter = 0;
        if (curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
            t.answer.retryAfter = std::chrono::seconds(std::min(retryAfter, kMaxRetryAfterSeconds));
        }
        return;
    }
    t.answer.status = 0;
    t.answer.body.clear();
    t.answer.transportError = t.errorText[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(code), t.errorText)
                                                     : std::string(curl_easy_strerror(code));
}

}  // namespace

struct HttpTransport::State {
    TransportSettings settings;
    CURLM* multi = nullptr;
    Id nextId = 1;
    std::map<Id, std::unique_ptr<Transfer>> inFlight;
    // Answers that ended while PostAll waited for its own.
    std::vector<std::pair<Id, HttpAnswer>> ended;

    void end(Id id, HttpAnswer answer) { ended.emplace_back(id, std::move(answer)); }

    void collect(CURLMcode failure) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            auto it = inFlight.find(static_cast<Id>(reinterpret_cast<uintptr_t>(raw)));
            if (it == inFlight.end()) continue;
            finish(*it->second, msg->data.result);
            curl_multi_remove_handle(multi, it->second->easy);
            end(it->first, std::move(it->second->answer));
            inFlight.erase(it);
        }
        if (failure == CURLM_OK) return;
        // The multi handle itself failed: nothing in flight will end any more.
        for (auto& [id, t] : inFlight) {
            curl_multi_remove_handle(multi, t->easy);
            HttpAnswer answer;
            answer.transportError = curl_multi_strerror(failure);
            end(id, std::move(answer));
        }
        inFlight.clear();
    }
};

HttpTransport::HttpTransport(TransportSettings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
    state_->multi = curl_multi_init();
    curl_multi_setopt(state_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, kConnectionsKept);
    curl_multi_setopt(state_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
}

HttpTransport::~HttpTransport() {
    for (auto& [id, t] : state_->inFlight) curl_multi_remove_handle(state_->multi, t->easy);
    state_->inFlight.clear();
    curl_multi_cleanup(state_->multi);
}

HttpTransport::Id HttpTransport::Start(HttpPost request) {
    Id id = state_->nextId++;
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        HttpAnswer answer;
        answer.transportError = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        state_->end(id, std::move(answer));
        return id;
    }
    configure(*t, state_->settings, id);
    if (CURLMcode mc = curl_multi_add_handle(state_->multi, t->easy); mc != CURLM_OK) {
        HttpAnswer answer;
        answer.transportError = curl_multi_strerror(mc);
        state_->end(id, std::move(answer));
        return id;
    }
    state_->inFlight.emplace(id, std::move(t));
    return id;
}

size_t HttpTransport::InFlight() const { return state_->inFlight.size() + state_->ended.size(); }

std::vector<std::pair<HttpTransport::Id, HttpAnswer>> HttpTransport::Poll(std::chrono::milliseconds wait) {
    if (state_->ended.empty() && !state_->inFlight.empty()) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(state_->multi, &running);
        state_->collect(mc);
        if (mc == CURLM_OK && state_->ended.empty() && running > 0) {
            mc = curl_multi_poll(state_->multi, nullptr, 0, static_cast<int>(std::max<int64_t>(0, wait.count())),
                                 nullptr);
            if (mc == CURLM_OK) mc = curl_multi_perform(state_->multi, &running);
            state_->collect(mc);
        }
    }
    return std::exchange(state_->ended, {});
}

std::vector<HttpAnswer> HttpTransport::PostAll(const std::vector<HttpPost>& requests) {
    std::map<Id, size_t> mine;
    for (size_t i = 0; i < requests.size(); ++i) mine.emplace(Start(requests[i]), i);
    std::vector<HttpAnswer> answers(requests.size());
    std::vector<std::pair<Id, HttpAnswer>> others;
    for (size_t left = requests.size(); left > 0;) {
        for (auto& [id, answer] : Poll(std::chrono::milliseconds(1000))) {
            auto it = mine.find(id);
            if (it == mine.end()) {
                others.emplace_back(id, std::move(answer));
                continue;
            }
            answers[it->second] = std::move(answer);
            --left;
        }
    }
    for (auto& other : others) state_->end(other.first, std::move(other.second));
    return answers;
}

}  // namespace kelpcast
