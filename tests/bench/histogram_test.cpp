/*
 * Checks the latency histogram at its two levels: how values map to buckets, and what the
 * percentiles read back from them. Buckets above the smallest values may hold several values, so
 * most percentiles are compared with a tolerance of one percent, while counts and the maximum must
 * be exact.
 */
#include "histogram.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace upecho::bench {
namespace {

using Histogram = LatencyHistogram;

TEST(LatencyHistogram, ReadsZeroWhenEmpty) {
  Histogram histogram;
  EXPECT_EQ(histogram.count(), 0u);
  EXPECT_EQ(histogram.percentile(0.5), 0u);
  EXPECT_EQ(histogram.max(), 0u);
}

// Walks the buckets from 0 up, each bottom being the last top plus one, so a gap or an overlap
// shows as a wrong bucketOf at one of the ends.
TEST(LatencyHistogram, BucketsFollowEachOtherWithoutGapsAndStayUnderOnePercentWide) {
  std::size_t bucket = 0;
  std::uint64_t bottom = 0;
  for (;;) {
    std::uint64_t top = Histogram::bucketTop(bucket);
    ASSERT_EQ(Histogram::bucketOf(bottom), bucket) << "bottom " << bottom;
    ASSERT_EQ(Histogram::bucketOf(top), bucket) << "top " << top;
    // Smaller values are exempt, as even a bucket one wide is 2% of 50. At 256 a width of 2 passes
    // (0.78%) and 3 does not (1.17%).
    if (bottom >= 256) {
      ASSERT_LT(static_cast<double>(top - bottom + 1) / static_cast<double>(bottom), 0.01);
    }
    // Leaves before top + 1 would wrap to 0 and start the walk again.
    if (top == UINT64_MAX) break;
    bottom = top + 1;
    ++bucket;
  }
}

TEST(LatencyHistogram, PercentilesOfAnEvenSpreadAreWithinOnePercent) {
  Histogram histogram;
  for (std::uint64_t value = 1; value <= 100000; ++value) histogram.record(value);
  EXPECT_EQ(histogram.count(), 100000u);
  EXPECT_NEAR(static_cast<double>(histogram.percentile(0.50)), 50000, 500);
  EXPECT_NEAR(static_cast<double>(histogram.percentile(0.99)), 99000, 990);
  EXPECT_NEAR(static_cast<double>(histogram.percentile(0.999)), 99900, 999);
  EXPECT_EQ(histogram.percentile(1.0), 100000u);
  EXPECT_EQ(histogram.max(), 100000u);
}

TEST(LatencyHistogram, NeverReadsAboveTheLargestValueRecorded) {
  Histogram histogram;
  // A bucket at 1000 may be wider than one value, so a percentile that answered with the bucket's
  // top could exceed the only sample.
  histogram.record(1000);
  EXPECT_EQ(histogram.percentile(0.5), 1000u);
  EXPECT_EQ(histogram.percentile(0.999), 1000u);
}

TEST(LatencyHistogram, MergedHistogramsCountTheSamplesOfBoth) {
  Histogram fast;
  Histogram slow;
  for (int i = 0; i < 1000; ++i) fast.record(10000);
  for (int i = 0; i < 10; ++i) slow.record(5000000);
  fast.merge(slow);
  EXPECT_EQ(fast.count(), 1010u);
  // Of 1010 samples, 99% is rank 999.9, still among the 1000 fast ones; 99.9% is rank 1009, among
  // the ten slow ones.
  EXPECT_NEAR(static_cast<double>(fast.percentile(0.99)), 10000, 100);
  EXPECT_NEAR(static_cast<double>(fast.percentile(0.999)), 5000000, 50000);
  EXPECT_EQ(fast.max(), 5000000u);
}

}  // namespace
}  // namespace upecho::bench
