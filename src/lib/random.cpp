#include "lib/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

namespace radaz_ivozo {
namespace random_detail {
namespace {

constexpr int kRounds = 12;
// Rekey after this many refills (64 KiB of keystream): a later compromise of the state then
// reveals little of what came before, and a cloned state drifts apart quickly.
constexpr std::uint32_t kRefillsPerKey = 64 * 1024 / (chacha::kWords * 4);

// Fills buf from the kernel's generator. getrandom waits only until the kernel's pool is
// initialised at boot; random_device is the fallback for kernels without it.
void os_random(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (size == 0) return;
  std::random_device device;
  while (size > 0) {
    const std::uint32_t v = device();
    const std::size_t take = size < sizeof v ? size : sizeof v;
    std::memcpy(p, &v, take);
    p += take;
    size -= take;
  }
}

void rekey(ThreadState& s) {
  std::uint32_t fresh[10];  // 256-bit key, 64-bit nonce
  os_random(fresh, sizeof fresh);
  for (int i = 0; i < 4; ++i) s.input[i] = chacha::kSigma[i];
  for (int i = 0; i < 8; ++i) s.input[4 + i] = fresh[i];
  s.input[12] = 0;
  s.input[13] = 0;
  s.input[14] = fresh[8];
  s.input[15] = fresh[9];
  std::memset(fresh, 0, sizeof fresh);
  s.refills_left = kRefillsPerKey;
}

}  // namespace

void refill(ThreadState& s) {
  if (s.refills_left == 0) rekey(s);
  --s.refills_left;
  chacha::blocks<kRounds>(s.input, s.buffer);
  const std::uint64_t counter =
      (s.input[12] | (std::uint64_t{s.input[13]} << 32)) + chacha::kLanes;
  s.input[12] = static_cast<std::uint32_t>(counter);
  s.input[13] = static_cast<std::uint32_t>(counter >> 32);
  s.available = chacha::kWords;
}

std::uint32_t below32_slow(std::uint32_t x, std::uint32_t n) {
  const std::uint32_t threshold = static_cast<std::uint32_t>(-n) % n;  // 2^32 mod n
  std::uint64_t m = std::uint64_t{x} * n;
  while (static_cast<std::uint32_t>(m) < threshold) m = std::uint64_t{random_u32()} * n;
  return static_cast<std::uint32_t>(m >> 32);
}

std::uint64_t below64_slow(std::uint64_t x, std::uint64_t n) {
  const std::uint64_t threshold = static_cast<std::uint64_t>(-n) % n;  // 2^64 mod n
  u128 m = u128{x} * n;
  while (static_cast<std::uint64_t>(m) < threshold) m = u128{random_u64()} * n;
  return static_cast<std::uint64_t>(m >> 64);
}

template <std::floating_point T>
T random_real_wide(T lo, T hi) {
  // Infinite bounds leave nothing to draw from.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return lo;
  const T r = random_real(lo / 2, hi / 2) * 2;
  // Halving rounds odd subnormal bounds; keep the result inside the range regardless.
  return r < lo ? lo : (r > hi ? hi : r);
}

template float random_real_wide(float, float);
template double random_real_wide(double, double);

}  // namespace random_detail

namespace {
constexpr char kAlphanumeric[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
}

void append_random_alphanumeric(std::string& out, std::size_t n) {
  if (n == 0) return;
  const std::size_t old_size = out.size();
  // Ten 6-bit chunks per 64-bit draw; a chunk of 62 or 63 is thrown away, which keeps every
  // character equally likely.
  out.resize_and_overwrite(old_size + n, [n, old_size](char* p, std::size_t size) {
    char* dst = p + old_size;
    std::size_t left = n;
    while (left > 0) {
      std::uint64_t bits = random_u64();
      for (int i = 0; i < 10 && left > 0; ++i, bits >>= 6) {
        const unsigned chunk = static_cast<unsigned>(bits & 63);
        if (chunk < 62) {
          *dst++ = kAlphanumeric[chunk];
          --left;
        }
      }
    }
    return size;
  });
}

std::string generate_random_string(std::size_t n) {
  std::string out;
  append_random_alphanumeric(out, n);
  return out;
}

}  // namespace radaz_ivozo
