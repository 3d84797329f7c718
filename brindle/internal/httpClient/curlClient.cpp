#include "brindle/internal/httpClient/curlClient.hpp"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <climits>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindle/internal/httpClient/url.hpp"

namespace brindle::httpClient {

namespace asio = boost::asio;

struct CurlClient::Transfer {
    uint64_t id = 0;  // names the transfer to a cancellation, which may come after it is gone
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_slist* proxyHeaders = nullptr;
    Request request;
    Response response;
    char errorText[CURL_ERROR_SIZE] = {};
    bool sameOriginRedirectsOnly = false;
    std::string location;            // the Location header of the answer being read
    bool stoppedAtRedirect = false;  // the answer is a redirect to another origin

    // The awaiting coroutine, resumed on its own executor; the tracked executor
    // keeps its io_context running while the request is out. Held in an optional and
    // only ever move-constructed: Boost 1.81's move assignment of the handler recurses.
    std::optional<asio::any_completion_handler<void(Result<Response>)>> handler;
    asio::any_io_executor work;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(proxyHeaders);
    }
};

struct CurlClient::Inbox {
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<uint64_t> cancelled;
    bool stopping = false;
    std::atomic<uint64_t> lastId{0};
    CURLM* multi = nullptr;  // for waking the client's thread; not used once stopping

    // The wake-up stays under the lock: once stopping is set the multi handle may be gone.
    void Cancel(uint64_t id) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        cancelled.push_back(id);
        curl_multi_wakeup(multi);
    }
};

namespace {

using Transfer = CurlClient::Transfer;
using Inbox = CurlClient::Inbox;

// Installed in the awaiting coroutine's cancellation slot while its request is out;
// runs on the coroutine's executor and only passes the request's id on.
struct cancelTransfer {
    cancelTransfer(std::shared_ptr<Inbox> inbox, uint64_t id) : inbox(std::move(inbox)), id(id) {}

    std::shared_ptr<Inbox> inbox;
    uint64_t id;

    void operator()(asio::cancellation_type_t type) const {
        // Removing the transfer cannot undo what the peer already received: terminal only.
        if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) inbox->Cancel(id);
    }
};

std::string describe(const Request& request) { return DescribeRequest(request); }

Error transferError(const Transfer& t, CURLcode code) {
    std::string detail = t.errorText[0] ? t.errorText : curl_easy_strerror(code);
    return Error(fmt::format("{}: {}", describe(t.request), detail));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// With sameOriginRedirectsOnly: at the end of a redirect's headers that leaves the
// origin, the transfer stops before libcurl sends anything to the other host.
bool stopsAtRedirect(Transfer& t) {
    if (!t.sameOriginRedirectsOnly || t.location.empty()) return false;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399) return false;
    char* current = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
    if (current == nullptr || !LeavesOrigin(current, t.location)) return false;
    t.stoppedAtRedirect = true;
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Every answer on the way (redirects, authentication rounds, 100 Continue)
    // starts afresh; the last one is the response.
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        t->response.body.clear();
        t->location.clear();
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return stopsAtRedirect(*t) ? 0 : line.size();  // the end of the headers
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (lower(name) == "location") t->location = value;
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->response.body.append(data, size * count);
    return size * count;
}

bool hasHeader(const Request& request, std::string_view name) {
    return helper::HeaderValue(request.headers, name).has_value();
}

void setMethodAndBody(Transfer& t) {
    CURL* e = t.easy;
    const Request& r = t.request;
    if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        return;
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    // A POST keeps its method name out of CUSTOMREQUEST so that redirects may turn it into a GET.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
}

// The caller's headers as given; libcurl adds none of its own (no Accept, no
// Expect: 100-continue, no form Content-Type).
void setHeaders(Transfer& t) {
    for (const auto& [name, value] : t.request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headers = curl_slist_append(t.headers, line.c_str());
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"})
        if (!hasHeader(t.request, name)) t.headers = curl_slist_append(t.headers, (std::string(name) + ":").c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

CURLcode setTLS(CURL* e, const common::TLSConfig& tls) {
    auto blob = [](const std::string& text) {
        return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
    };
    curl_blob cert = blob(tls.certPem), key = blob(tls.keyPem);
    CURLcode rc = curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    if (rc != CURLE_OK || tls.caPem.empty()) return rc;
    // The CA file's certificates are the only trusted roots: no bundle, no directory.
    curl_blob ca = blob(tls.caPem);
    rc = curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    return rc;
}

void setProxy(Transfer& t, const ClientSettings& s) {
    CURL* e = t.easy;
    if (s.noProxy) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        return;
    }
    if (s.proxy.empty()) return;  // libcurl reads the proxy environment variables
    curl_easy_setopt(e, CURLOPT_PROXY, s.proxy.c_str());
    // Proxy credentials go only on the CONNECT of a tunnel to an https endpoint;
    // a plain-http request through the proxy carries none.
    if (s.proxyAuthorization.empty() || !startsWithNoCase(t.request.url, "https://")) return;
    t.proxyHeaders = curl_slist_append(t.proxyHeaders, ("Proxy-Authorization: " + s.proxyAuthorization).c_str());
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, t.proxyHeaders);
    curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
}

}  // namespace

std::string DescribeRequest(const Request& request) {
    std::string method = request.method;
    for (size_t i = 1; i < method.size(); ++i)
        method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
    return fmt::format("{} \"{}\"", method, RedactedURL(request.url));
}

namespace {

void setCredentials(CURL* e, const Credentials& c) {
    if (c.scheme == Credentials::Scheme::None) return;
    curl_easy_setopt(e, CURLOPT_USERNAME, c.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, c.password.c_str());
    // Basic alone is sent with the first request. With NTLM the first request goes
    // without credentials; the challenge picks NTLM, or Basic when NTLM is not offered.
    long schemes = c.scheme == Credentials::Scheme::Basic ? CURLAUTH_BASIC : (CURLAUTH_NTLM | CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, schemes);
}

Error configure(Transfer& t, const ClientSettings& s, const Credentials& credentials) {
    CURL* e = t.easy;
    if (!e) return Error(describe(t.request) + ": cannot create a transfer");
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str()) != CURLE_OK)
        return Error(describe(t.request) + ": invalid URL");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (s.http11) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (s.timeoutMs > 0) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, s.timeoutMs);
    } else {
        // libcurl's connect phase has a built-in limit unless given one; make it out of reach.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000));
    }
    t.sameOriginRedirectsOnly = s.sameOriginRedirectsOnly;
    setMethodAndBody(t);
    setHeaders(t);
    setProxy(t, s);
    setCredentials(e, credentials);
    if (s.tls && setTLS(e, *s.tls) != CURLE_OK) return Error(describe(t.request) + ": TLS settings not supported");
    return {};
}

Error cancelledError(const Request& request) { return Error(describe(request) + ": request cancelled"); }

// Hands the result to the awaiting coroutine on its executor, where the
// cancellation handler is taken out of its slot before the coroutine resumes.
void deliver(std::unique_ptr<Transfer> t, Result<Response> result) {
    asio::any_completion_handler<void(Result<Response>)> handler(std::move(*t->handler));
    auto work = std::move(t->work);
    t.reset();
    asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
        auto slot = handler.get_cancellation_slot();
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
    });
}

}  // namespace

CurlClient::CurlClient(ClientSettings settings) : settings_(std::move(settings)), inbox_(std::make_shared<Inbox>()) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    inbox_->multi = multi_;
    if (settings_.maxHostConnections > 0)
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, settings_.maxHostConnections);
    thread_ = std::thread([this] { run(); });
}

CurlClient::~CurlClient() {
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->stopping = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
}

asio::awaitable<Result<Response>> CurlClient::Send(Request request, Credentials credentials) {
    // A coroutine cancelled before (its connection is gone) sends nothing more.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Result<Response>{{}, cancelledError(request)};

    auto transfer = std::make_unique<Transfer>();
    transfer->id = ++inbox_->lastId;
    transfer->request = std::move(request);
    if (Error err = configure(*transfer, settings_, credentials)) co_return Result<Response>{{}, err};

    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Response>)>(
        [this](auto handler, std::unique_ptr<Transfer> t) {
            auto executor = asio::get_associated_executor(handler);
            t->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            t->handler.emplace(std::move(handler));
            // The slot of the wrapped handler: wrapping installs a forwarder in the awaiter's own.
            auto slot = t->handler->get_cancellation_slot();
            if (slot.is_connected()) slot.template emplace<cancelTransfer>(inbox_, t->id);
            submit(std::move(t));
        },
        asio::use_awaitable, std::move(transfer));
}

void CurlClient::submit(std::unique_ptr<Transfer> transfer) {
    std::unique_lock lock(inbox_->mutex);
    if (inbox_->stopping) {
        lock.unlock();
        Error closed(describe(transfer->request) + ": the client is closed");
        deliver(std::move(transfer), {{}, closed});
        return;
    }
    inbox_->incoming.push_back(std::move(transfer));
    lock.unlock();
    curl_multi_wakeup(multi_);
}

void CurlClient::start(std::unique_ptr<Transfer> t) {
    Transfer* raw = t.get();
    running_.emplace(raw->id, t.release());
    if (CURLMcode rc = curl_multi_add_handle(multi_, raw->easy); rc != CURLM_OK) {
        running_.erase(raw->id);
        std::unique_ptr<Transfer> back(raw);
        Error err(describe(back->request) + ": " + curl_multi_strerror(rc));
        deliver(std::move(back), {{}, err});
    }
}

// A transfer no longer running has finished (or failed) first, and its answer is on the way.
void CurlClient::cancel(uint64_t id) {
    auto it = running_.find(id);
    if (it == running_.end()) return;
    std::unique_ptr<Transfer> t(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    Error err = cancelledError(t->request);
    deliver(std::move(t), {{}, err});
}

void CurlClient::finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    curl_multi_remove_handle(multi_, easy);
    running_.erase(raw->id);
    std::unique_ptr<Transfer> t(raw);
    if (code != CURLE_OK && !t->stoppedAtRedirect) {
        Error err = transferError(*t, code);
        deliver(std::move(t), {{}, err});
        return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    Response response = std::move(t->response);
    deliver(std::move(t), {std::move(response), {}});
}

void CurlClient::run() {
    // A write to a connection that the peer closed must fail with EPIPE here rather
    // than end the process (the TLS library may write with plain write()).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    for (;;) {
        std::vector<std::unique_ptr<Transfer>> added;
        std::vector<uint64_t> cancelled;
        bool stopping;
        {
            std::lock_guard lock(inbox_->mutex);
            added.swap(inbox_->incoming);
            cancelled.swap(inbox_->cancelled);
            stopping = inbox_->stopping;
        }
        for (auto& t : added) {
            if (stopping) {
                Error closed(describe(t->request) + ": the client is closed");
                deliver(std::move(t), {{}, closed});
                continue;
            }
            start(std::move(t));
        }
        if (stopping) break;
        // A cancellation always follows its request into the inbox, so the
        // request is added (above, or in an earlier round) before it is cancelled.
        for (uint64_t id : cancelled) cancel(id);

        int active = 0;
        curl_multi_perform(multi_, &active);
        // Every finished transfer is taken off the queue before any is removed:
        // removing a handle walks the messages still queued, which made a round
        // with thousands of finished transfers quadratic.
        std::vector<std::pair<CURL*, CURLcode>> done;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
            if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
        for (auto [easy, code] : done) finish(easy, code);
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Requests still out when the client goes away fail.
    for (auto [id, raw] : running_) {
        curl_multi_remove_handle(multi_, raw->easy);
        std::unique_ptr<Transfer> t(raw);
        Error closed(describe(t->request) + ": the client is closed");
        deliver(std::move(t), {{}, closed});
    }
    running_.clear();
}

}  // namespace brindle::httpClient
