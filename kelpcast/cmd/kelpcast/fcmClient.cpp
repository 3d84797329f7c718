#include "fcmClient.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonInput.hpp"

namespace kelpcast {
namespace {

using nlohmann::json;

constexpr std::string_view kFcmErrorType = "type.googleapis.com/google.firebase.fcm.v1.FcmError";
// How long one wait for answers may last before due retries are looked at again.
constexpr std::chrono::milliseconds kLongestPoll{1000};

std::string textAt(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "errorCode" of the FCM error detail, when the answer carries one.
std::string fcmErrorCode(const json& error) {
    auto details = error.find("details");
    if (details == error.end() || !details->is_array()) return {};
    for (const auto& detail : *details) {
        if (detail.is_object() && textAt(detail, "@type") == kFcmErrorType) return textAt(detail, "errorCode");
    }
    return {};
}

}  // namespace

const char* outcomeName(Outcome outcome) {
    static constexpr std::array<const char*, kOutcomeCount> names = {"sent",  "unregistered", "invalid",
                                                                     "quota", "unavailable",  "other"};
    return names[static_cast<size_t>(outcome)];
}

Outcome outcomeOf(const SendResult& r) {
    if (r.Success) return Outcome::Sent;
    if (r.ErrorCode == "UNREGISTERED") return Outcome::Unregistered;
    if (r.ErrorCode == "INVALID_ARGUMENT" || r.Status == 400) return Outcome::Invalid;
    if (r.ErrorCode == "QUOTA_EXCEEDED" || r.Status == 429) return Outcome::Quota;
    if (r.ErrorCode == "UNAVAILABLE" || r.ErrorCode == "INTERNAL" || isTransientStatus(r.Status)) {
        return Outcome::Unavailable;
    }
    return Outcome::Other;
}

size_t SendTally::Total() const {
    size_t total = 0;
    for (size_t c : counts) total += c;
    return total;
}

Error validateBatch(const std::vector<Message>& messages) {
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& token = messages[i].Token;
        if (token.empty()) return Error(fmt::format("message {} of the batch is invalid: its token is empty", i));
        // A line break in a token would become two lines of the failed-token file.
        if (hasControlCharacter(token)) {
            return Error(fmt::format("message {} of the batch is invalid: its token contains a control character", i));
        }
    }
    return {};
}

FCMClient::FCMClient(ServiceAccountKey key, const std::string& endpoint, ClientSettings settings)
    : key_(std::move(key)),
      settings_(std::move(settings)),
      transport_(settings_.transport),
      budget_(settings_.retry),
      accessToken_(key_, transport_, budget_),
      // isProjectId let only characters through that a path segment takes as they are.
      sendUrl_(fmt::format("{}/v1/projects/{}/messages:send", endpoint, key_.projectId)) {}

HttpPost FCMClient::request(const Message& m, const std::string& accessToken) const {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (settings_.validateOnly) body["validate_only"] = true;
    body["message"] = messageJson(m);
    return {sendUrl_,
            {"Content-Type: application/json", "Authorization: Bearer " + accessToken},
            body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

bool FCMClient::stalled() const {
    return tally_[Outcome::Sent] == 0 && tally_.Transient() > 0 && budget_.Spent();
}

// The state of one Send: the batches in flight, oldest first, and where each
// request and each waiting retry belongs.
struct FCMClient::Run {
    struct Batch {
        size_t index;
        std::vector<Message> messages;
        std::string accessToken;
        std::vector<SendResult> results;
        size_t open;
    };
    struct Send {
        size_t batch;
        size_t message;
        int failures = 0;
    };
    std::deque<Batch> window;
    std::map<HttpTransport::Id, Send> requests;
    std::multimap<Clock::time_point, Send> retries;

    Batch& batchOf(const Send& s) { return window[s.batch - window.front().index]; }

    // Another batch may start while fewer than `inFlight` have sends open. A
    // finished batch behind an open one waits for its turn without holding a
    // place, up to a bound on how far the window may run ahead of its oldest.
    bool roomFor(size_t inFlight) const {
        inFlight = std::max<size_t>(1, inFlight);
        size_t open = 0;
        for (const auto& b : window) open += b.open > 0 ? 1 : 0;
        return open < inFlight && window.size() < 4 * inFlight;
    }
};

FCMClient::PlanResult FCMClient::Send(const Plan& plan) {
    Run run;
    PlanResult result;
    bool starting = true;
    size_t batches = plan.batchSize == 0 ? 0 : (plan.tokens + plan.batchSize - 1) / plan.batchSize;
    size_t next = 0;
    auto refuse = [&](size_t batch, Error err) {
        result = {std::move(err), batch};
        starting = false;
    };
    auto startSend = [&](Run::Send s) {
        const Run::Batch& b = run.batchOf(s);
        run.requests.emplace(transport_.Start(request(b.messages[s.message], b.accessToken)), s);
    };

    for (;;) {
        // Hand over finished batches first: with one batch in flight, the next
        // one starts only after the one before is done, its unregistered
        // tokens written (or its failure known).
        // Hand over finished batches in order; none after one that was refused.
        while (!run.window.empty() && run.window.front().open == 0) {
            Run::Batch& b = run.window.front();
            if (!result.err || b.index < result.failedBatch) {
                if (auto err = plan.done(b.index, b.results)) refuse(b.index, err);
            }
            run.window.pop_front();
        }
        // Start batches while the window has room.
        while (starting && next < batches && run.roomFor(settings_.batchesInFlight)) {
            if (stalled()) {
                size_t unsent = plan.tokens - std::min(plan.tokens, next * plan.batchSize);
                tally_[Outcome::Unavailable] += unsent;
                starting = false;
                break;
            }
            auto messages = plan.make(next);
            if (auto err = validateBatch(messages)) {
                refuse(next, err);
                break;
            }
            auto token = accessToken_.Get();
            if (token.err) {
                refuse(next, token.err);
                break;
            }
            size_t count = messages.size();
            run.window.push_back({next, std::move(messages), token.value, std::vector<SendResult>(count), count});
            for (size_t i = 0; i < count; ++i) startSend({next, i});
            ++next;
        }
        if (run.window.empty() && (!starting || next >= batches)) return result;

        // Send again what is due, then wait for answers until the next retry is.
        auto now = Clock::now();
        while (!run.retries.empty() && run.retries.begin()->first <= now) {
            startSend(run.retries.begin()->second);
            run.retries.erase(run.retries.begin());
        }
        auto wait = kLongestPoll;
        if (!run.retries.empty()) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(run.retries.begin()->first - now));
        }
        if (transport_.InFlight() == 0 && !run.retries.empty()) {
            std::this_thread::sleep_for(wait);  // nothing to drive until the retry is due
            continue;
        }
        for (auto& [id, answer] : transport_.Poll(wait)) {
            auto it = run.requests.find(id);
            if (it == run.requests.end()) continue;
            Run::Send s = it->second;
            run.requests.erase(it);
            ++tally_.attempts;
            SendResult r = sendResultOf(answer);
            if (!r.Success && isTransientStatus(r.Status)) {
                if (auto at = budget_.NextTry(++s.failures, r.RetryAfter)) {
                    run.retries.emplace(*at, s);
                    continue;
                }
            }
            if (!r.Success) tally_.lastError = r.ErrorText;
            ++tally_[outcomeOf(r)];
            Run::Batch& b = run.batchOf(s);
            b.results[s.message] = std::move(r);
            --b.open;
        }
    }
}

SendResult sendResultOf(const HttpAnswer& answer) {
    SendResult r;
    r.Status = answer.status;
    if (!answer.transportError.empty()) {
        r.ErrorText = answer.transportError;
        return r;
    }
    json body = parseJsonInput(answer.body, "FCM's answer").value;
    if (answer.status >= 200 && answer.status < 300) {
        r.Success = true;
        if (body.is_object()) r.MessageID = textAt(body, "name");
        return r;
    }
    r.RetryAfter = answer.retryAfter;
    r.ErrorText = fmt::format("FCM answered status {}", answer.status);
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const json& error = body["error"];
        r.ErrorCode = fcmErrorCode(error);
        if (auto message = textAt(error, "message"); !message.empty()) r.ErrorText += ": " + message;
    }
    return r;
}

}  // namespace kelpcast
