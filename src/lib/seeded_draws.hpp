#pragma once

// Reproducible draws. While a SeededDraws lives, every random_* call of its thread draws
// from the ChaCha12 keystream of one (key, nonce) pair instead of the thread's own source,
// which resumes untouched when the scope ends. A seeded run draws each payload in such a
// scope, keyed by its entity and numbered by the payload, so a value depends on the seed,
// the entity and the payload's number, never on when it is drawn, on which thread, or on
// what was drawn before it (a rebirth or an injected fault shifts nothing that follows).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "lib/random.hpp"

namespace radaz_ivozo {

struct StreamKey {
  std::array<std::uint32_t, 8> words{};
  friend bool operator==(const StreamKey&, const StreamKey&) = default;
};

// A key from a seed and a path of names (group, node, device, ...). Equal inputs give equal
// keys on every machine, build and run; each name is hashed with its length, so ("ab", "c")
// and ("a", "bc") differ.
StreamKey stream_key(std::uint64_t seed, std::initializer_list<std::string_view> names);

// A 64-bit hash of a seed and names, with stream_key's guarantees: for choices that must
// agree between processes (which nodes a fault hits when they run split in shards).
std::uint64_t stable_hash(std::uint64_t seed, std::initializer_list<std::string_view> names);

// The nonce of the stream of one purpose, numbered: the k-th data payload, the j-th birth.
// Purposes keep their streams apart when they count from the same number.
enum class DrawPurpose : std::uint8_t { Data = 1, Birth = 2, Changes = 3, Faults = 4 };
constexpr std::uint64_t draw_nonce(DrawPurpose purpose, std::uint64_t number) {
  return (std::uint64_t{static_cast<std::uint8_t>(purpose)} << 56) | (number & ((std::uint64_t{1} << 56) - 1));
}

class SeededDraws {
 public:
  SeededDraws(const StreamKey& key, std::uint64_t nonce);
  ~SeededDraws();
  SeededDraws(const SeededDraws&) = delete;
  SeededDraws& operator=(const SeededDraws&) = delete;

 private:
  random_detail::ThreadState saved_;
};

}  // namespace radaz_ivozo
