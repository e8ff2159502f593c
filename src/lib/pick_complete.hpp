#pragma once

// The rule at a wake-up where more than one awaited thing may be complete: none has
// priority. The default lifecycle applies it to an entity's interval, the rebirth signal and
// the stop.

#include <array>
#include <cstddef>

namespace radaz_ivozo {

namespace detail {
// Uniform in [0, n), from the calling thread's fast generator.
std::size_t draw_index(std::size_t n);
}  // namespace detail

// The first complete one of three, checked from `start` on (start, start+1, start+2
// modulo 3). Returns 3 when none is complete.
inline std::size_t pick_complete(const std::array<bool, 3>& complete, std::size_t start) {
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t k = (start + i) % 3;
    if (complete[k]) return k;
  }
  return 3;
}

// The same from a uniformly drawn start.
inline std::size_t pick_complete(const std::array<bool, 3>& complete) {
  return pick_complete(complete, detail::draw_index(3));
}

}  // namespace radaz_ivozo
