#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Counters, gauges and histograms that hot paths update with one relaxed atomic
// operation each, and the one writer of the Prometheus text format (0.0.4) that
// turns what they hold into a scrape.
//
//   metrics::Counter sent;                    sent.Add(batch.size());
//   metrics::Histogram latency(metrics::LatencyBuckets());
//   latency.Observe(elapsed);                 // a std::chrono duration
//
//   metrics::Exposition out;
//   out.Family("brindle_sent_total", "counter", "Messages sent.");
//   out.Sample("brindle_sent_total", {{"module", "webmeeting"}}, sent.Value());
//   std::string text = out.Text();            // served with kContentType
namespace brindle::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Only ever goes up.
class Counter {
public:
    void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// Goes up and down (what is in flight, open, held).
class Gauge {
public:
    void Add(int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    void Sub(int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
    int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

// The bounds of a latency histogram in seconds: 5 ms to 60 s.
std::span<const double> LatencyBuckets() noexcept;

// Durations by upper bound (seconds, ascending), and their sum. An observation
// is two relaxed additions: its bucket and the sum (in nanoseconds).
class Histogram {
public:
    explicit Histogram(std::span<const double> upperBounds);

    void Observe(std::chrono::nanoseconds d) noexcept;

    struct Snapshot {
        std::span<const double> bounds;
        std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
        double sumSeconds = 0;
    };
    // Each bucket read once: the counts agree with one another even while
    // observations go on (the sum may lag or lead by the ones under way).
    Snapshot Read() const;

private:
    std::span<const double> bounds_;
    std::vector<int64_t> boundNanos_;
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, the last is +Inf
    std::atomic<uint64_t> sumNanos_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The text of one scrape. Each family is announced once (HELP, TYPE) before its
// samples; label values are escaped as the format requires.
class Exposition {
public:
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, Labels labels, double value);
    void Sample(std::string_view name, Labels labels, uint64_t value);
    void Sample(std::string_view name, Labels labels, int64_t value);
    // name_bucket{le=...}, name_sum and name_count of one labelled series.
    void Histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot);

    const std::string& Text() const noexcept { return text_; }

private:
    void series(std::string_view name, Labels labels, std::string_view extraName = {},
                std::string_view extraValue = {});
    std::string text_;
};

}  // namespace brindle::metrics
