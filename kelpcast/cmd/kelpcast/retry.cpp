/*
 * Works out when a failed send may go again, drawing random waits against a deadline fixed at
 * construction, and tells which HTTP statuses merit that.
 */
#include "retry.hpp"

#include <algorithm>

namespace kelpcast {

RetryBudget::RetryBudget(RetrySettings settings, Clock::time_point start)
    : settings_(settings), deadline_(start + settings.budget), random_(std::random_device{}()) {}

std::optional<Clock::time_point> RetryBudget::NextTry(int failures, std::chrono::seconds retryAfter,
                                                      Clock::time_point now) {
    using std::chrono::milliseconds;
    milliseconds ceiling = settings_.firstDelay;
    // With 1 s and 30 s, three failures double twice to 4 s; stopping at the cap keeps large
    // counts from overflowing.
    for (int i = 1; i < failures && ceiling < settings_.maxDelay; ++i) ceiling *= 2;
    ceiling = std::min(ceiling, settings_.maxDelay);
    std::uniform_int_distribution<int64_t> jitter(0, std::max<int64_t>(0, ceiling.count()));
    // Retry-After may exceed maxDelay, but not the deadline.
    milliseconds wait = std::max<milliseconds>(milliseconds(jitter(random_)), retryAfter);
    Clock::time_point at = now + wait;
    if (at > deadline_) return std::nullopt;
    return at;
}

bool isTransientStatus(long status) {
    return status == 0 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace kelpcast
