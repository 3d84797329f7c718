#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Latencies in microseconds, counted in buckets: exact below 2048 us, within
// 0.1 % above. Millions of samples per second cost one increment each and no
// memory of their own; percentiles are read from the counts.
class LatencyHistogram {
public:
    LatencyHistogram() : counts_(kBuckets, 0) {}

    void Add(int64_t micros) {
        uint64_t v = micros < 0 ? 0 : static_cast<uint64_t>(micros);
        ++counts_[index(v)];
        ++total_;
        if (v > max_) max_ = v;
    }

    void Merge(const LatencyHistogram& other) {
        for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
        total_ += other.total_;
        if (other.max_ > max_) max_ = other.max_;
    }

    uint64_t Count() const { return total_; }
    uint64_t Max() const { return max_; }

    // The smallest bucket value that at least the fraction p of the samples do not exceed.
    uint64_t Percentile(double p) const {
        if (total_ == 0) return 0;
        auto wanted = static_cast<uint64_t>(std::ceil(p * static_cast<double>(total_)));
        if (wanted == 0) wanted = 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen >= wanted) return lowest(i);
        }
        return max_;
    }

private:
    static constexpr int kExactBits = 11;  // one bucket per microsecond below 2^11
    static constexpr int kSubBits = 10;    // 1024 buckets per power of two above
    static constexpr size_t kBuckets = (size_t{1} << kExactBits) + (64 - kExactBits) * (size_t{1} << kSubBits);

    static size_t index(uint64_t v) {
        if (v < (uint64_t{1} << kExactBits)) return static_cast<size_t>(v);
        int e = 63 - __builtin_clzll(v);
        uint64_t sub = (v >> (e - kSubBits)) & ((uint64_t{1} << kSubBits) - 1);
        return (size_t{1} << kExactBits) + static_cast<size_t>(e - kExactBits) * (size_t{1} << kSubBits) +
               static_cast<size_t>(sub);
    }

    static uint64_t lowest(size_t i) {
        if (i < (size_t{1} << kExactBits)) return i;
        size_t k = i - (size_t{1} << kExactBits);
        int e = static_cast<int>(k >> kSubBits) + kExactBits;
        uint64_t sub = k & ((size_t{1} << kSubBits) - 1);
        return (uint64_t{1} << e) + (sub << (e - kSubBits));
    }

    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};
