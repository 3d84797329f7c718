#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "accessToken.hpp"
#include "error.hpp"
#include "fcmMessage.hpp"
#include "httpTransport.hpp"
#include "retry.hpp"
#include "serviceAccount.hpp"

namespace kelpcast {

// The outcome of one send: a success with the message name FCM gave it, or a
// failure with the HTTP status (0 when no answer came), FCM's error code
// (empty when there is none, as for a transport failure) and a text for people.
struct SendResult {
    bool Success = false;
    std::string MessageID;
    long Status = 0;
    std::string ErrorCode;
    std::string ErrorText;
    std::chrono::seconds RetryAfter{0};
};

// What finally became of a send, as the log and the run report count it.
enum class Outcome { Sent, Unregistered, Invalid, Quota, Unavailable, Other };
inline constexpr size_t kOutcomeCount = 6;
const char* outcomeName(Outcome outcome);  // "sent", "unregistered", ...
Outcome outcomeOf(const SendResult& result);

// A run's sends so far: final outcomes, requests made (retries included) and
// the text of the last failure.
struct SendTally {
    std::array<size_t, kOutcomeCount> counts{};
    size_t attempts = 0;
    std::string lastError;

    size_t& operator[](Outcome o) { return counts[static_cast<size_t>(o)]; }
    size_t operator[](Outcome o) const { return counts[static_cast<size_t>(o)]; }
    size_t Total() const;
    // Failures that another try might have turned into a delivery.
    size_t Transient() const { return (*this)[Outcome::Quota] + (*this)[Outcome::Unavailable]; }
};

struct ClientSettings {
    RetrySettings retry;
    // Sends go out with FCM's validate_only: checked, never delivered.
    bool validateOnly = false;
    TransportSettings transport;
    // Batches whose sends may be in flight at once. One: a batch starts when
    // the one before has all its results and has handed them over. More
    // (an operator's choice, up to kMaxBatchesInFlight): their results are
    // still handled one batch after another, in order.
    size_t batchesInFlight = 1;
};

// 5 batches of 100 are 500 sends in flight, as many as one multicast call of
// FCM's own server clients takes.
inline constexpr size_t kMaxBatchesInFlight = 5;

// A client of the FCM HTTP v1 API for one project.
class FCMClient {
public:
    // `endpoint` is the base URL before "/v1/projects/...".
    FCMClient(ServiceAccountKey key, const std::string& endpoint, ClientSettings settings = {});

    // One list of tokens, sent in consecutive batches.
    struct Plan {
        size_t tokens = 0;
        size_t batchSize = 0;
        // The messages of batch i (tokens [i*batchSize, ...)).
        std::function<std::vector<Message>(size_t)> make;
        // Called with each batch's final results, one batch after another in order.
        std::function<Error(size_t, const std::vector<SendResult>&)> done;
    };
    struct PlanResult {
        Error err;
        size_t failedBatch = 0;  // the batch the error belongs to
    };

    // Sends the batches, one at a time unless settings say more, each message
    // in its own request, the requests of a batch in parallel.
    // A send that fails for a passing reason (429, 5xx, no answer) is tried
    // again within the retry budget. A batch with an invalid message, or for
    // which no access token can be had, is refused as a whole before any of it
    // is sent: batches before it are finished, later ones are not sent. Once
    // the budget is spent without a single delivery, the batches not yet
    // started are not sent either and count as unavailable.
    PlanResult Send(const Plan& plan);

    const SendTally& Tally() const { return tally_; }
    bool ValidateOnly() const { return settings_.validateOnly; }

private:
    struct Run;
    HttpPost request(const Message& message, const std::string& accessToken) const;
    bool stalled() const;

    ServiceAccountKey key_;
    ClientSettings settings_;
    HttpTransport transport_;
    RetryBudget budget_;
    AccessTokenSource accessToken_;
    std::string sendUrl_;
    SendTally tally_;
};

// Reads the result of one send from FCM's answer.
SendResult sendResultOf(const HttpAnswer& answer);

// The reason a batch is refused before sending, or no error.
Error validateBatch(const std::vector<Message>& messages);

}  // namespace kelpcast
