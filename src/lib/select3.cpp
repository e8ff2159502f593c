#include "lib/select3.hpp"

#include <cstdint>
#include <random>

namespace radaz_ivozo::detail {

namespace {

// xorshift64*: plenty for a fair pick among three, and one multiply per draw.
struct FastRng {
  std::uint64_t state;
  FastRng() : state((std::uint64_t{std::random_device{}()} << 32 | std::random_device{}()) | 1) {}
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
};

}  // namespace

std::size_t draw_index(std::size_t n) {
  thread_local FastRng rng;
  // Multiply-shift instead of modulo (n is tiny): no division.
  return static_cast<std::size_t>(((rng.next() >> 32) * n) >> 32);
}

}  // namespace radaz_ivozo::detail
