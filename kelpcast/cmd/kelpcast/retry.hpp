#pragma once

#include <chrono>
#include <optional>
#include <random>

namespace kelpcast {

using Clock = std::chrono::steady_clock;

// How a run retries sends that failed for a passing reason.
struct RetrySettings {
    // Everything a run may spend waiting to retry, from its first send on;
    // zero sends everything once.
    std::chrono::milliseconds budget{std::chrono::seconds(60)};
    // The first retry waits up to this long, each further one up to twice as long...
    std::chrono::milliseconds firstDelay{std::chrono::seconds(1)};
    // ...but never more than this (before a Retry-After, which may ask for more).
    std::chrono::milliseconds maxDelay{std::chrono::seconds(30)};
};

// Exponential backoff with full jitter inside one budget per run.
class RetryBudget {
public:
    explicit RetryBudget(RetrySettings settings, Clock::time_point start = Clock::now());

    // When a send that has failed `failures` times (1 for the first) may go
    // again: a random wait of up to firstDelay * 2^(failures-1), capped at
    // maxDelay, and never earlier than the server's Retry-After. Nothing when
    // that lies beyond the budget.
    std::optional<Clock::time_point> NextTry(int failures, std::chrono::seconds retryAfter,
                                             Clock::time_point now = Clock::now());

    // True once no retry fits any more.
    bool Spent(Clock::time_point now = Clock::now()) const { return now >= deadline_; }

private:
    RetrySettings settings_;
    Clock::time_point deadline_;
    std::mt19937_64 random_;
};

// Whether an HTTP status (0: no answer at all) is worth another try.
bool isTransientStatus(long status);

}  // namespace kelpcast
