/*
 * Collects durations into buckets and renders metric values as Prometheus text. Observe touches
 * one bucket and the sum with atomics and takes no lock; Read turns the buckets into running
 * totals, and Exposition::Histogram prints such a snapshot. The Exposition methods append to one
 * string in call order, so Family has to be called before the samples it announces.
 */
#include "brindle/pkg/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace brindle::metrics {
namespace {

// Static storage matters: a Histogram keeps only a span of its bounds, so the array must outlive
// it and its snapshots.
constexpr std::array<double, 14> kLatencyBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                 1,     2.5,  5,     10,   20,  30,   60};

// Label values and help texts: backslash and line feed escaped; label values
// also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// Go's strconv.FormatFloat(v, 'g', -1, 64) as the format's reference writes it:
// the shortest text that reads back the same, and +Inf, -Inf, NaN.
std::string formatValue(double v) {
    // fmt would print "nan" and "inf", so the format's own spellings are chosen by hand.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

}  // namespace

std::span<const double> LatencyBuckets() noexcept { return kLatencyBuckets; }

Histogram::Histogram(std::span<const double> upperBounds)
    : bounds_(upperBounds), buckets_(new std::atomic<uint64_t>[upperBounds.size() + 1]) {
    boundNanos_.reserve(bounds_.size());
    // Rounding the bounds to whole nanoseconds once lets Observe compare integers: 0.1 becomes
    // 100000000, and an observation of exactly 100 ms falls in that bucket.
    for (double b : bounds_) boundNanos_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
    for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
    // A negative duration counts as zero; cast to unsigned, it would add a huge amount to the sum.
    const int64_t nanos = std::max<int64_t>(d.count(), 0);
    size_t i = 0;
    while (i < boundNanos_.size() && nanos > boundNanos_[i]) ++i;
    // If no bound was large enough, `i` equals the number of bounds, which is the +Inf slot.
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
    Snapshot s;
    s.bounds = bounds_;
    s.cumulative.reserve(bounds_.size() + 1);
    uint64_t running = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        // Observe counts a duration in a single bucket, and the totals are formed here: buckets 3,
        // 2, 1 read as 3, 5, 6.
        running += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(running);
    }
    s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    appendEscaped(text_, help, false);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void Exposition::series(std::string_view name, Labels labels, std::string_view extraName,
                        std::string_view extraValue) {
    text_ += name;
    // Without labels the bare name stands alone, with no empty braces.
    if (labels.size() == 0 && extraName.empty()) return;
    // The first label is preceded by the opening brace and later ones by a comma.
    char sep = '{';
    auto label = [&](std::string_view key, std::string_view value) {
        text_ += sep;
        text_ += key;
        text_ += "=\"";
        appendEscaped(text_, value, true);
        text_ += '"';
        sep = ',';
    };
    for (const auto& [key, value] : labels) label(key, value);
    if (!extraName.empty()) label(extraName, extraValue);
    text_ += '}';
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
    series(name, labels);
    text_ += ' ';
    text_ += formatValue(value);
    text_ += '\n';
}

// The integer overloads print every digit, where a double would lose precision above 2^53. A plain
// int argument is ambiguous between the three overloads, so callers pass an exact type.
void Exposition::Sample(std::string_view name, Labels labels, uint64_t value) {
    series(name, labels);
    fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, Labels labels, int64_t value) {
    series(name, labels);
    fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::Histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot) {
    const std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < snapshot.cumulative.size(); ++i) {
        // `cumulative` has one entry more than `bounds`; that last one is labelled +Inf.
        const std::string le = i < snapshot.bounds.size() ? formatValue(snapshot.bounds[i]) : "+Inf";
        series(bucket, labels, "le", le);
        fmt::format_to(std::back_inserter(text_), " {}\n", snapshot.cumulative[i]);
    }
    Sample(std::string(name) + "_sum", labels, snapshot.sumSeconds);
    // The count is the +Inf total from the same snapshot, so the two lines agree.
    const uint64_t count = snapshot.cumulative.empty() ? 0 : snapshot.cumulative.back();
    Sample(std::string(name) + "_count", labels, count);
}

}  // namespace brindle::metrics
