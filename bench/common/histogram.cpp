#include "histogram.h"

#include <algorithm>
#include <cmath>

namespace upecho::bench {
namespace {

// Below 2 * kSubBuckets every value has a bucket of its own; above, each power
// of two is cut into kSubBuckets equal buckets (width below 1/128 of the value).
constexpr unsigned kSubBucketBits = 7;
constexpr std::uint64_t kSubBuckets = 1u << kSubBucketBits;
constexpr std::uint64_t kExactLimit = 2 * kSubBuckets;
constexpr std::size_t kBucketCount = kExactLimit + (64 - kSubBucketBits - 1) * kSubBuckets;

unsigned highestBit(std::uint64_t value) {
  return 63u - static_cast<unsigned>(__builtin_clzll(value));
}

}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(kBucketCount, 0) {}

std::size_t LatencyHistogram::bucketOf(std::uint64_t value) {
  if (value < kExactLimit) return static_cast<std::size_t>(value);
  unsigned shift = highestBit(value) - kSubBucketBits;
  std::uint64_t sub = value >> shift;  // in [kSubBuckets, 2 * kSubBuckets)
  return static_cast<std::size_t>(kExactLimit + (shift - 1) * kSubBuckets + (sub - kSubBuckets));
}

std::uint64_t LatencyHistogram::bucketTop(std::size_t bucket) {
  if (bucket < kExactLimit) return bucket;
  std::uint64_t above = bucket - kExactLimit;
  unsigned shift = static_cast<unsigned>(above / kSubBuckets) + 1;
  std::uint64_t sub = above % kSubBuckets + kSubBuckets;
  // For the very last bucket this wraps to the largest 64-bit value, as it should.
  return ((sub + 1) << shift) - 1;
}

void LatencyHistogram::record(std::uint64_t value) {
  ++counts_[bucketOf(value)];
  ++count_;
  max_ = std::max(max_, value);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < kBucketCount; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::percentile(double fraction) const {
  if (count_ == 0) return 0;
  double wanted = std::ceil(fraction * static_cast<double>(count_));
  std::uint64_t rank = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    seen += counts_[i];
    if (seen >= rank) return std::min(bucketTop(i), max_);
  }
  return max_;
}

}  // namespace upecho::bench
