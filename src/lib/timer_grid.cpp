/*
 * Picks a power-of-two rounding grid from a wait's length and rounds steady_clock deadlines up to
 * it.
 */
#include "lib/timer_grid.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace radaz_ivozo {

std::chrono::nanoseconds timer_grid_for(std::chrono::nanoseconds interval) {
  // For a 1,000,000 ns interval, 1,000,000 / 1024 is 976, floored to 512 ns. Below 2048 ns the
  // quotient is under 2, so no grid is used.
  const std::int64_t wanted = std::min(interval.count() / 1024, kMaxTimerGrid.count());
  if (wanted < 2) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::int64_t(std::bit_floor(std::uint64_t(wanted))));
}

std::chrono::steady_clock::time_point round_up_to_grid(std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::nanoseconds grid) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t step = std::chrono::duration_cast<Clock::duration>(grid).count();
  const std::int64_t ticks = deadline.time_since_epoch().count();
  // A negative time, a grid of at most one tick, or a deadline too near the maximum is returned
  // unrounded.
  if (step <= 1 || ticks < 0 || ticks > std::numeric_limits<std::int64_t>::max() - step) return deadline;
  return Clock::time_point(Clock::duration((ticks + step - 1) / step * step));
}

}  // namespace radaz_ivozo
