#pragma once

// The calling thread's random source. Each thread has its own ChaCha12 keystream, keyed from
// the operating system on first use and rekeyed from it after every 64 KiB of output, so no
// lock is taken, nothing can be seeded and no two runs repeat. Draws are unbiased: bounded
// integers by Lemire's multiply-and-reject method, floating-point values with the full
// mantissa resolution of their kind.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "lib/chacha.hpp"

namespace radaz_ivozo {

// A uniformly random 32 or 64-bit pattern.
inline std::uint32_t random_u32();
inline std::uint64_t random_u64();

// A fair coin.
inline bool random_bool();

// Uniform in [0, n). n must be positive; 0 is returned for n == 0.
inline std::uint64_t random_below(std::uint64_t n);

// A uniform choice among n items: an index in [0, n); 0 for n == 0.
inline std::size_t random_index(std::size_t n) { return random_below(n); }

// Uniform in the closed range [lo, hi]. A range that spans the whole type is a random bit
// pattern. When lo > hi no range exists and lo is returned.
template <std::integral T>
  requires(!std::same_as<T, bool>)
T random_int(T lo, T hi);

// Uniform in [0, 1) with the kind's full mantissa resolution: a multiple of 2^-23 (float) or
// 2^-52 (double), so the largest value is 1 - epsilon.
template <std::floating_point T>
T random_unit();

// lo + scale * random_unit<T>(), with scale the largest value for which lo + scale times the
// largest unit value does not exceed hi: the results lie in [lo, hi]. When lo > hi or either
// bound is NaN, lo is returned. When hi - lo overflows the range is drawn at half scale and
// doubled, so it is still covered uniformly.
template <std::floating_point T>
T random_real(T lo, T hi);

// n characters of "A-Za-z0-9" appended to out; no allocation when out has the capacity.
void append_random_alphanumeric(std::string& out, std::size_t n);

// n characters, each uniform over "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789".
std::string generate_random_string(std::size_t n);

// ---------------------------------------------------------------------------------------
// Inline fast paths.

namespace random_detail {

// Zero-initialised, so that using it needs no per-access initialisation check: the first
// draw of a thread finds the buffer empty and keys the generator.
struct ThreadState {
  std::uint32_t buffer[chacha::kWords];
  std::uint32_t available;      // unread words, taken from the end of buffer
  std::uint32_t refills_left;   // refills before the next rekeying
  std::uint64_t bits;           // coin reservoir
  std::uint32_t bits_left;
  chacha::Input input;
};

// Defined inside an inline function rather than as an extern variable: g++ 12's null-pointer
// check misjudges the address of an extern thread_local in sanitizer builds, and the function
// compiles to the same single thread-pointer-relative access.
inline ThreadState& thread_state() noexcept {
  static constinit thread_local ThreadState state{};
  return state;
}

// Refills the buffer (rekeying when due) and leaves it full.
void refill(ThreadState& s);

std::uint64_t below64_slow(std::uint64_t x, std::uint64_t n);
std::uint32_t below32_slow(std::uint32_t x, std::uint32_t n);

// Lemire: the high half of x * n is uniform in [0, n) once products whose low half falls
// below 2^k mod n are rejected; the rejection test is rarely taken.
inline std::uint32_t below32(std::uint32_t n) {
  const std::uint32_t x = random_u32();
  const std::uint64_t m = std::uint64_t{x} * n;
  if (static_cast<std::uint32_t>(m) < n) [[unlikely]] return below32_slow(x, n);
  return static_cast<std::uint32_t>(m >> 32);
}

__extension__ using u128 = unsigned __int128;

inline std::uint64_t below64(std::uint64_t n) {
  const std::uint64_t x = random_u64();
  const u128 m = u128{x} * n;
  if (static_cast<std::uint64_t>(m) < n) [[unlikely]] return below64_slow(x, n);
  return static_cast<std::uint64_t>(m >> 64);
}

template <std::floating_point T>
inline T next_up(T x) {  // x >= 0, not NaN
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<T>(static_cast<Bits>(std::bit_cast<Bits>(x) + 1));
}

template <std::floating_point T>
inline T next_down(T x) {  // x > 0, not NaN
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<T>(static_cast<Bits>(std::bit_cast<Bits>(x) - 1));
}

// The largest scale for which lo + scale * (1 - epsilon) <= hi, for lo < hi with a finite
// width. Starts from width / (1 - epsilon) (computed as a product) and walks by ulps; the
// walk upwards is bounded because beyond a few ulps of the start the sum only changes when
// lo dwarfs the width, where a larger scale yields the same values anyway.
template <std::floating_point T>
inline T scale_for(T lo, T hi, T width) {
  constexpr T largest_unit = T(1) - std::numeric_limits<T>::epsilon();
  constexpr T inverse = T(1) + std::numeric_limits<T>::epsilon();  // 1 / largest_unit, rounded
  T scale = width * inverse;
  while (lo + scale * largest_unit > hi) scale = next_down(scale);
  for (int i = 0; i < 4; ++i) {
    const T up = next_up(scale);
    if (!(lo + up * largest_unit <= hi)) break;
    scale = up;
  }
  return scale;
}

template <std::floating_point T>
T random_real_wide(T lo, T hi);

}  // namespace random_detail

inline std::uint32_t random_u32() {
  auto& s = random_detail::thread_state();
  if (s.available == 0) [[unlikely]] random_detail::refill(s);
  return s.buffer[--s.available];
}

inline std::uint64_t random_u64() {
  auto& s = random_detail::thread_state();
  if (s.available < 2) [[unlikely]] random_detail::refill(s);
  s.available -= 2;
  return std::uint64_t{s.buffer[s.available]} | (std::uint64_t{s.buffer[s.available + 1]} << 32);
}

inline bool random_bool() {
  auto& s = random_detail::thread_state();
  if (s.bits_left == 0) [[unlikely]] {
    s.bits = random_u64();
    s.bits_left = 64;
  }
  const bool bit = (s.bits & 1) != 0;
  s.bits >>= 1;
  --s.bits_left;
  return bit;
}

inline std::uint64_t random_below(std::uint64_t n) {
  if (n <= (std::uint64_t{1} << 32)) {
    if (n == (std::uint64_t{1} << 32)) return random_u32();
    if (n == 0) [[unlikely]] return 0;
    return random_detail::below32(static_cast<std::uint32_t>(n));
  }
  return random_detail::below64(n);
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
inline T random_int(T lo, T hi) {
  if (!(lo < hi)) return lo;
  using U = std::make_unsigned_t<T>;
  const U span = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
  if constexpr (sizeof(T) <= 4) {
    const std::uint32_t offset = span == std::numeric_limits<std::uint32_t>::max()
                                     ? random_u32()
                                     : random_detail::below32(std::uint32_t{span} + 1);
    return static_cast<T>(static_cast<U>(static_cast<U>(lo) + offset));
  } else {
    const std::uint64_t offset = span == std::numeric_limits<std::uint64_t>::max()
                                     ? random_u64()
                                     : random_detail::below64(std::uint64_t{span} + 1);
    return static_cast<T>(static_cast<U>(static_cast<U>(lo) + offset));
  }
}

template <std::floating_point T>
inline T random_unit() {
  static_assert(std::numeric_limits<T>::is_iec559 && (sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 4) {
    return static_cast<float>(random_u32() >> 9) * 0x1p-23f;
  } else {
    return static_cast<double>(random_u64() >> 12) * 0x1p-52;
  }
}

template <std::floating_point T>
inline T random_real(T lo, T hi) {
  if (!(lo < hi)) return lo;
  const T width = hi - lo;
  if (width > std::numeric_limits<T>::max()) [[unlikely]] {
    return random_detail::random_real_wide(lo, hi);
  }
  return lo + random_detail::scale_for(lo, hi, width) * random_unit<T>();
}

}  // namespace radaz_ivozo
