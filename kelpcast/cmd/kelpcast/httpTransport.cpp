#include "httpTransport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace kelpcast {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// No send may hang the run for ever; a stuck request counts as a transport failure.
constexpr long kRequestTimeoutSeconds = 120;
// Answers of FCM and of the token endpoint are small; anything larger is not theirs.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// One transfer in flight, with what curl needs to outlive the call that adds it.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    HttpAnswer answer;
    bool done = false;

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

void configure(Transfer& t, const HttpPost& request, size_t index) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    for (const auto& h : request.headers) t.headers = curl_slist_append(t.headers, h.c_str());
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
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(index));
}

void finish(Transfer& t, CURLcode code) {
    t.done = true;
    if (code == CURLE_OK) {
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.answer.status);
        return;
    }
    t.answer.status = 0;
    t.answer.body.clear();
    t.answer.transportError = t.errorText[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(code), t.errorText)
                                                     : std::string(curl_easy_strerror(code));
}

}  // namespace

struct HttpTransport::State {
    CURLM* multi = nullptr;
};

HttpTransport::HttpTransport() : state_(std::make_unique<State>()) {
    state_->multi = curl_multi_init();
    curl_multi_setopt(state_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

HttpTransport::~HttpTransport() { curl_multi_cleanup(state_->multi); }

std::vector<HttpAnswer> HttpTransport::PostAll(const std::vector<HttpPost>& requests) {
    std::vector<Transfer> transfers(requests.size());
    CURLM* multi = state_->multi;
    for (size_t i = 0; i < requests.size(); ++i) {
        transfers[i].easy = curl_easy_init();
        if (transfers[i].easy == nullptr) {
            finish(transfers[i], CURLE_OUT_OF_MEMORY);
            continue;
        }
        configure(transfers[i], requests[i], i);
        curl_multi_add_handle(multi, transfers[i].easy);
    }

    // Drive every transfer until the last one has ended.
    int running = 0;
    CURLMcode mc = CURLM_OK;
    do {
        mc = curl_multi_perform(multi, &running);
        if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* index = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &index);
            finish(transfers[reinterpret_cast<size_t>(index)], msg->data.result);
        }
    } while (mc == CURLM_OK && running > 0);

    std::vector<HttpAnswer> answers;
    answers.reserve(transfers.size());
    for (auto& t : transfers) {
        if (t.easy) curl_multi_remove_handle(multi, t.easy);
        if (!t.done) {
            t.answer = HttpAnswer{};
            t.answer.transportError = curl_multi_strerror(mc);
        }
        answers.push_back(std::move(t.answer));
    }
    return answers;
}

}  // namespace kelpcast
