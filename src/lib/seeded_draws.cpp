/*
 * Derives reproducible ChaCha keys from a seed and a list of names, and lets a scope draw from
 * them. Names are folded into 64-bit hashes with the SplitMix64 finaliser, and four lanes of that
 * hash form the eight-word key. SeededDraws swaps the thread's generator state for one keyed by
 * key and nonce, and restores the saved state on destruction, so nested scopes must end in reverse
 * order.
 */
#include "lib/seeded_draws.hpp"

#include <cstring>
#include <limits>

namespace radaz_ivozo {
namespace {

// The finaliser of SplitMix64: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The length goes in first: "a" and "a\0" have equal zero-padded tails but differ here.
std::uint64_t absorb(std::uint64_t h, std::string_view name) {
  h = mix(h ^ (name.size() * 0x9e3779b97f4a7c15ULL));
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, name.data() + i, 8);
    h = mix(h ^ chunk);
  }
  std::uint64_t tail = 0;
  for (std::size_t j = 0; i + j < name.size(); ++j) {
    tail |= std::uint64_t{static_cast<unsigned char>(name[i + j])} << (8 * j);
  }
  return mix(h ^ tail ^ 0x5851f42d4c957f2dULL);
}

// The lane is mixed in before the names, so lanes 0 to 3 (the key) and lane 4 (stable_hash) hash
// the same names independently.
std::uint64_t lane_hash(std::uint64_t lane, std::uint64_t seed, std::initializer_list<std::string_view> names) {
  std::uint64_t h = mix(seed ^ mix(lane + 0x2545f4914f6cdd1dULL));
  for (std::string_view name : names) h = absorb(h, name);
  return h;
}

}  // namespace

StreamKey stream_key(std::uint64_t seed, std::initializer_list<std::string_view> names) {
  StreamKey key;
  for (std::uint64_t lane = 0; lane < 4; ++lane) {
    const std::uint64_t h = lane_hash(lane, seed, names);
    key.words[2 * lane] = static_cast<std::uint32_t>(h);
    key.words[2 * lane + 1] = static_cast<std::uint32_t>(h >> 32);
  }
  return key;
}

std::uint64_t stable_hash(std::uint64_t seed, std::initializer_list<std::string_view> names) {
  return lane_hash(4, seed, names);
}

SeededDraws::SeededDraws(const StreamKey& key, std::uint64_t nonce) {
  random_detail::ThreadState& s = random_detail::thread_state();
  saved_ = s;
  for (int i = 0; i < 4; ++i) s.input[i] = chacha::kSigma[i];
  for (int i = 0; i < 8; ++i) s.input[4 + i] = key.words[i];
  s.input[12] = 0;
  s.input[13] = 0;
  s.input[14] = static_cast<std::uint32_t>(nonce);
  s.input[15] = static_cast<std::uint32_t>(nonce >> 32);
  // Empty buffer and coin reservoir: the first draw refills from the new key instead of using
  // leftover words of the saved stream.
  s.available = 0;
  s.bits = 0;
  s.bits_left = 0;
  // Never rekeyed from the operating system inside the scope: that would end the
  // reproducibility, and no payload draws anywhere near 2^32 refills.
  s.refills_left = std::numeric_limits<std::uint32_t>::max();
}

SeededDraws::~SeededDraws() { random_detail::thread_state() = saved_; }

}  // namespace radaz_ivozo
