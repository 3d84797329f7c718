/*
 * Checks how observations fall into buckets and the exact text that Exposition produces from fixed
 * values.
 */
#include <array>
#include <chrono>

#include <gtest/gtest.h>

#include "brindle/pkg/metrics/metrics.hpp"

namespace brindle::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Histogram, BoundsAreInclusiveAndBucketsCumulative) {
    // Static because the histogram keeps a view of the bounds, not a copy.
    static constexpr std::array<double, 2> bounds{0.1, 1};
    Histogram h(bounds);
    for (auto d : {50ms, 100ms, 101ms, 1000ms, 2000ms, -1ms}) h.Observe(d);
    const auto s = h.Read();
    // 50, 100 and -1 ms fall in the first bucket, 101 and 1000 ms in the second and 2000 ms in
    // +Inf, giving 3, 5, 6. The -1 ms adds nothing to the sum.
    EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{3, 5, 6}));
    EXPECT_DOUBLE_EQ(s.sumSeconds, 3.251);
}

TEST(Exposition, FamiliesSamplesAndHistogramsInTheTextFormat) {
    static constexpr std::array<double, 2> bounds{0.005, 2.5};
    Histogram h(bounds);
    h.Observe(1ms);
    h.Observe(3s);
    Exposition out;
    out.Family("x_total", "counter", "Things\\done\nhere.");
    // The value holds all three characters that need escaping; in the help text above, a quote
    // would stay as it is.
    out.Sample("x_total", {{"reason", "a\"b\\c\nd"}, {"m", "v"}}, uint64_t{7});
    out.Sample("x_total", {}, int64_t{-2});
    out.Family("y_seconds", "histogram", "Latency.");
    out.Histogram("y_seconds", {{"backend", "chat"}}, h.Read());
    // No Family call precedes this sample: the writer leaves that order to its caller.
    out.Sample("z", {}, 0.25);
    EXPECT_EQ(out.Text(),
              "# HELP x_total Things\\\\done\\nhere.\n"
              "# TYPE x_total counter\n"
              "x_total{reason=\"a\\\"b\\\\c\\nd\",m=\"v\"} 7\n"
              "x_total -2\n"
              "# HELP y_seconds Latency.\n"
              "# TYPE y_seconds histogram\n"
              "y_seconds_bucket{backend=\"chat\",le=\"0.005\"} 1\n"
              "y_seconds_bucket{backend=\"chat\",le=\"2.5\"} 1\n"
              "y_seconds_bucket{backend=\"chat\",le=\"+Inf\"} 2\n"
              "y_seconds_sum{backend=\"chat\"} 3.001\n"
              "y_seconds_count{backend=\"chat\"} 2\n"
              "z 0.25\n");
}

}  // namespace
}  // namespace brindle::metrics
