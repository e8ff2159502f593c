/*
 * Counts non-negative integers into a fixed array of log-linear buckets, next to an exact count,
 * sum and maximum. add and merge fill the buckets through bucket_of. at_rank walks them in order
 * and maps the bucket it hits back to a value with midpoint_of, capped at max_. quantile turns a
 * fraction into a nearest rank for at_rank.
 */
#include "observe/histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace radaz_ivozo::observe {

// Above 63, the top bit picks the power-of-two group and the next six bits pick the slot in it:
// 1000 has bit width 10, so exponent 9, sub (1000 >> 3) & 63 = 61, bucket (4 << 6) + 61 = 317.
std::size_t Histogram::bucket_of(std::uint64_t value) {
  if (value < (1u << kSubBits)) return static_cast<std::size_t>(value);
  const std::size_t exponent = static_cast<std::size_t>(std::bit_width(value)) - 1;  // >= kSubBits
  const std::size_t sub = static_cast<std::size_t>(value >> (exponent - kSubBits)) & ((1u << kSubBits) - 1);
  return ((exponent - kSubBits + 1) << kSubBits) + sub;
}

// Inverts bucket_of: bucket 317 gives exponent 9, shift 3, lower bound 125 << 3 = 1000, plus half
// the width of 8, so 1004.
std::uint64_t Histogram::midpoint_of(std::size_t bucket) {
  if (bucket < (1u << kSubBits)) return bucket;
  const std::size_t exponent = (bucket >> kSubBits) + kSubBits - 1;
  const std::uint64_t sub = bucket & ((1u << kSubBits) - 1);
  const std::size_t shift = exponent - kSubBits;
  const std::uint64_t low = ((std::uint64_t{1} << kSubBits) | sub) << shift;
  return low + ((std::uint64_t{1} << shift) >> 1);
}

void Histogram::add(std::uint64_t value) {
  ++buckets_[bucket_of(value)];
  ++count_;
  sum_ += value;
  max_ = std::max(max_, value);
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  max_ = std::max(max_, other.max_);
}

Histogram Histogram::since(const Histogram& earlier) const {
  Histogram out = *this;
  for (std::size_t i = 0; i < kBuckets; ++i) out.buckets_[i] -= earlier.buckets_[i];
  out.count_ -= earlier.count_;
  out.sum_ -= earlier.sum_;
  return out;
}

std::uint64_t Histogram::at_rank(std::uint64_t rank) const {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // The top bucket's midpoint may lie above every sample in it: the maximum is known.
    if (seen > rank) return std::min(midpoint_of(i), max_);
  }
  return max_;
}

std::uint64_t Histogram::quantile(double q) const {
  if (count_ == 0) return 0;
  // The nearest-rank definition: the smallest sample with at least q of all at or below it.
  const double wanted = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count_));
  // q = 0.5 over 10 samples wants ceil(5) = 5, so rank 4; q = 0 gives rank 0.
  const std::uint64_t rank = wanted < 1 ? 0 : static_cast<std::uint64_t>(wanted) - 1;
  return at_rank(std::min(rank, count_ - 1));
}

}  // namespace radaz_ivozo::observe
