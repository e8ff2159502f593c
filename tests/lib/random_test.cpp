/*
 * Checks the random helpers: a fair coin, bounded draws without modulo bias, closed integer ranges
 * that use every bit, and unit reals on a full-mantissa grid. It also checks real ranges scaled to
 * stay inside their bounds, strings over one alphabet, in-place appending and per-thread streams.
 * Frequency tests count hits over kDraws draws against a tolerance far wider than the expected
 * spread.
 */
#include "lib/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <thread>

namespace radaz_ivozo {
namespace {

// Frequency checks draw 100000 values and allow a deviation of at least ten standard
// deviations: a correct generator fails them with a probability below 1e-20, while the
// faults they look for (a modulo bias, a lost bit) move the figure far beyond.
constexpr int kDraws = 100000;

// The 62 characters a generated string may contain; any other byte counted fails the string test.
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(RandomTest, CoinIsFair) {
  int heads = 0;
  for (int i = 0; i < kDraws; ++i) heads += random_bool() ? 1 : 0;
  // Tolerance kDraws / 50 is 2000, against a spread of sqrt(100000 * 0.25) ≈ 158.
  EXPECT_NEAR(heads, kDraws / 2, kDraws / 50);  // sigma = 158
}

TEST(RandomTest, BoundedDrawsHaveNoModuloBias) {
  // With n = 3 * 2^k a reduction by modulo makes the lowest third of the range twice as
  // likely as the rest (one half instead of one third).
  int low32 = 0, low64 = 0;
  for (int i = 0; i < kDraws; ++i) {
    // One bound fits in 32 bits and the other needs 64. In both, values below a third of the bound
    // should make up about a third of the draws.
    const std::uint64_t a = random_below(std::uint64_t{3} << 30);
    const std::uint64_t b = random_below(std::uint64_t{3} << 62);
    ASSERT_LT(a, std::uint64_t{3} << 30);
    ASSERT_LT(b, std::uint64_t{3} << 62);
    low32 += a < (std::uint64_t{1} << 30) ? 1 : 0;
    low64 += b < (std::uint64_t{1} << 62) ? 1 : 0;
  }
  EXPECT_NEAR(low32, kDraws / 3, kDraws / 50);  // sigma = 149
  EXPECT_NEAR(low64, kDraws / 3, kDraws / 50);
  // Bounds of 1 and 0 both give 0.
  EXPECT_EQ(random_below(1), 0u);
  EXPECT_EQ(random_below(0), 0u);
}

TEST(RandomTest, IntegerRangesAreClosed) {
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(random_int(0, 1));
  EXPECT_EQ(seen, (std::set<int>{0, 1}));

  std::set<int> bytes;
  // All 256 int8 values appear, so both ends of a full signed range are reachable.
  for (int i = 0; i < kDraws; ++i) bytes.insert(random_int<std::int8_t>(-128, 127));
  EXPECT_EQ(bytes.size(), 256u);

  seen.clear();
  for (int i = 0; i < 1000; ++i) seen.insert(random_int(-7, -5));
  EXPECT_EQ(seen, (std::set<int>{-7, -6, -5}));

  EXPECT_EQ(random_int(42, 42), 42);
  // With the lower bound above the upper one, the lower bound comes back.
  EXPECT_EQ(random_int(9, 3), 9);  // no range: the lower bound
}

TEST(RandomTest, FullRangesUseEveryBit) {
  std::uint32_t or32 = 0, and32 = ~0u;
  std::uint64_t or64 = 0, and64 = ~std::uint64_t{0};
  bool negative = false, positive = false;
  // Over 1000 draws every bit must be seen both set and cleared: OR reaching all ones and AND
  // reaching zero rules out a stuck bit.
  for (int i = 0; i < 1000; ++i) {
    const auto a = random_int(std::numeric_limits<std::uint32_t>::min(),
                              std::numeric_limits<std::uint32_t>::max());
    const auto b = random_int(std::numeric_limits<std::uint64_t>::min(),
                              std::numeric_limits<std::uint64_t>::max());
    const auto c = random_int(std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max());
    or32 |= a; and32 &= a;
    or64 |= b; and64 &= b;
    (c < 0 ? negative : positive) = true;
  }
  EXPECT_EQ(or32, ~0u);
  EXPECT_EQ(and32, 0u);
  EXPECT_EQ(or64, ~std::uint64_t{0});
  EXPECT_EQ(and64, 0u);
  EXPECT_TRUE(negative && positive);
}

template <class T>
void expect_full_resolution(int mantissa_bits) {
  std::uint64_t low_bits = 0;
  for (int i = 0; i < 1000; ++i) {
    const T u = random_unit<T>();
    ASSERT_GE(u, T(0));
    ASSERT_LT(u, T(1));
    // Scaling by 2^mantissa_bits must give a whole number, so values lie on a 2^-23 grid for float
    // and a 2^-52 grid for double. The lowest eight bits of that integer must all vary.
    const T scaled = std::ldexp(u, mantissa_bits);
    ASSERT_EQ(scaled, std::floor(scaled)) << "finer than the mantissa";
    low_bits |= static_cast<std::uint64_t>(scaled) & 0xff;
  }
  EXPECT_EQ(low_bits, 0xffu) << "the lowest mantissa bits never vary";
}

TEST(RandomTest, UnitValuesHaveTheFullMantissa) {
  expect_full_resolution<float>(23);
  expect_full_resolution<double>(52);
}

template <class T>
void expect_largest_scale(T lo, T hi) {
  SCOPED_TRACE(testing::Message() << lo << " .. " << hi);
  // 1 - epsilon is the highest point of that grid below 1.
  const T top = T(1) - std::numeric_limits<T>::epsilon();
  // scale_for must give the largest scale for which lo + scale * top stays at or below hi; the
  // next representable scale must overshoot.
  const T scale = random_detail::scale_for(lo, hi, hi - lo);
  EXPECT_LE(lo + scale * top, hi);
  EXPECT_GT(lo + std::nextafter(scale, std::numeric_limits<T>::infinity()) * top, hi);
  for (int i = 0; i < 2000; ++i) {
    const T v = random_real(lo, hi);
    ASSERT_GE(v, lo);
    ASSERT_LE(v, hi);
  }
}

TEST(RandomTest, RealRangesUseTheLargestScaleThatStaysInside) {
  expect_largest_scale(0.0, 1.0);
  expect_largest_scale(-1.0, 1.0);
  expect_largest_scale(20.0f, 80.0f);
  expect_largest_scale(-3.5f, -0.25f);
  expect_largest_scale(1e-300, 3e-300);
  expect_largest_scale(-5e307, 1e308);
  // The upper bound here is the rounded sum 0.1 + 0.2, so the width and scale are not exact.
  expect_largest_scale(0.1, 0.30000000000000004);
}

TEST(RandomTest, RealRangesOutsideTheRules) {
  constexpr double max = std::numeric_limits<double>::max();
  bool negative = false, positive = false;
  for (int i = 0; i < 1000; ++i) {  // wider than the largest finite value: still uniform
    // The width from -max to max overflows to infinity, yet every value stays finite and both
    // signs appear.
    const double v = random_real(-max, max);
    ASSERT_TRUE(std::isfinite(v));
    (v < 0 ? negative : positive) = true;
    const float f = random_real(std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max());
    ASSERT_TRUE(std::isfinite(f));
  }
  EXPECT_TRUE(negative && positive);
  // Equal bounds return the bound. Reversed bounds, a NaN upper bound and an infinite lower bound
  // all return the lower bound.
  EXPECT_EQ(random_real(2.5, 2.5), 2.5);
  EXPECT_EQ(random_real(3.0, 1.0), 3.0);
  EXPECT_EQ(random_real(1.0, std::nan("")), 1.0);
  EXPECT_EQ(random_real(-std::numeric_limits<double>::infinity(), 0.0),
            -std::numeric_limits<double>::infinity());
}

TEST(RandomTest, RandomStringsAreUniformOverTheAlphabet) {
  const std::string a = generate_random_string(10);
  EXPECT_EQ(a.size(), 10u);
  // Two 10-character strings over 62 symbols match with probability 62^-10.
  EXPECT_NE(a, generate_random_string(10));
  EXPECT_EQ(generate_random_string(0), "");

  // 620000 characters, 10000 expected per character (sigma about 100).
  const std::string text = generate_random_string(62 * 10000);
  ASSERT_EQ(text.size(), 620000u);
  std::array<int, 256> counts{};
  // Counts by byte value so any byte outside the alphabet can be detected.
  for (unsigned char c : text) ++counts[c];
  for (int c = 0; c < 256; ++c) {
    if (kAlphanumeric.find(static_cast<char>(c)) == std::string_view::npos) {
      ASSERT_EQ(counts[c], 0) << "character " << c;
    } else {
      // Tolerance 1500 against a spread of about 100.
      EXPECT_NEAR(counts[c], 10000, 1500) << static_cast<char>(c);
    }
  }
}

TEST(RandomTest, AppendingReusesTheBuffer) {
  std::string out = "id-";
  // Reserving 64 bytes leaves room for the 43 that result, so appending must not move the buffer.
  out.reserve(64);
  const char* data = out.data();
  append_random_alphanumeric(out, 40);
  EXPECT_EQ(out.size(), 43u);
  EXPECT_EQ(out.substr(0, 3), "id-");
  EXPECT_EQ(out.data(), data);
}

TEST(RandomTest, ThreadsDrawIndependentStreams) {
  std::uint64_t first[2] = {};
  std::thread a([&] { first[0] = random_u64(); });
  std::thread b([&] { first[1] = random_u64(); });
  a.join();
  b.join();
  // Different first draws show that each thread has its own source.
  EXPECT_NE(first[0], first[1]);
  // Long runs cross rekeying and keep producing distinct values.
  std::set<std::uint64_t> values;
  for (int i = 0; i < 40000; ++i) values.insert(random_u64());
  EXPECT_EQ(values.size(), 40000u);
}

}  // namespace
}  // namespace radaz_ivozo
