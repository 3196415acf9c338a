// Latency histogram with logarithmic buckets: every value lands in a bucket
// less than 1% wide relative to the value, so percentiles are read to that
// precision without keeping the samples. Each thread records into its own and
// the totals are merged at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace upecho::bench {

class LatencyHistogram {
 public:
  LatencyHistogram();

  void record(std::uint64_t value);
  void merge(const LatencyHistogram& other);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // The smallest recorded value (bucket bound) at or below which `fraction`
  // of the samples lie; 0 when nothing was recorded. Never above max().
  std::uint64_t percentile(double fraction) const;

  // Bucket layout, public for the tests.
  static std::size_t bucketOf(std::uint64_t value);
  static std::uint64_t bucketTop(std::size_t bucket);

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace upecho::bench
