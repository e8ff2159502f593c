#pragma once

// A histogram of non-negative integers (latencies in microseconds) with a fixed footprint
// whatever the number or range of the samples: every value lands in a bucket no wider than
// 1/64 of its lower bound, and a quantile is reported as its bucket's midpoint, so it is off
// by at most 1/128 (0.8 %) of the true value. Values below 64 are kept exactly.

#include <array>
#include <cstdint>

namespace radaz_ivozo::observe {

class Histogram {
 public:
  void add(std::uint64_t value);
  void merge(const Histogram& other);
  // The samples added since `earlier`, a copy of this histogram taken before them; its max
  // is this one's, an upper bound of theirs.
  Histogram since(const Histogram& earlier) const;

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  std::uint64_t sum() const { return sum_; }  // exact, for averages
  // The value below which a fraction q (0 to 1) of the samples lie; 0 when empty. The
  // maximum is exact.
  std::uint64_t quantile(double q) const;
  // The value of the sample of rank r (0-based, r < count()).
  std::uint64_t at_rank(std::uint64_t rank) const;

 private:
  // 64 exact buckets for 0..63, then for each power of two 2^e (e >= 6) 64 buckets of width
  // 2^(e-6): 58 * 64 + 64 buckets cover every 64-bit value.
  static constexpr std::size_t kSubBits = 6;
  static constexpr std::size_t kBuckets = (64 - kSubBits + 1) << kSubBits;
  static std::size_t bucket_of(std::uint64_t value);
  static std::uint64_t midpoint_of(std::size_t bucket);

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t sum_ = 0;
};

}  // namespace radaz_ivozo::observe
