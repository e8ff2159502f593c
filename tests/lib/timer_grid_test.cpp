/*
 * Checks the two grid helpers: timer_grid_for maps an interval to a grid step, and
 * round_up_to_grid moves a deadline up to the next multiple of a grid, or returns it unchanged
 * where that cannot be done.
 */
#include "lib/timer_grid.hpp"

#include <gtest/gtest.h>

namespace radaz_ivozo {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

TEST(TimerGrid, IsAboutAThousandthOfTheIntervalAPowerOfTwoAndCapped) {
  struct Case {
    nanoseconds interval;
    nanoseconds grid;
  };
  // Worked from the cases: a thousandth of 10 ms is 10,000 ns and the grid is 8192; a thousandth
  // of 1 s is 1,000,000 ns and the grid is 524,288; 1 µs gives no grid at all.
  for (auto [interval, grid] : {Case{nanoseconds(0), nanoseconds(0)}, Case{microseconds(1), nanoseconds(0)},
                                Case{milliseconds(10), nanoseconds(8192)}, Case{seconds(1), nanoseconds(1 << 19)},
                                Case{seconds(5), kMaxTimerGrid}, Case{hours(1'000'000), kMaxTimerGrid}}) {
    EXPECT_EQ(timer_grid_for(interval), grid) << interval.count();
  }
}

TEST(TimerGrid, RoundsUpNeverDownAndLeavesWhatItCannotRound) {
  const nanoseconds grid(1 << 20);
  for (std::int64_t ticks : {std::int64_t(0), std::int64_t(1), std::int64_t(1 << 20), std::int64_t(5'000'000'001)}) {
    const Clock::time_point deadline{nanoseconds(ticks)};
    const Clock::time_point rounded = round_up_to_grid(deadline, grid);
    EXPECT_GE(rounded, deadline);
    EXPECT_LT(rounded - deadline, grid);
    EXPECT_EQ(rounded.time_since_epoch().count() % grid.count(), 0);
  }
  const Clock::time_point near_end = Clock::time_point::max() - nanoseconds(5);
  EXPECT_EQ(round_up_to_grid(near_end, grid), near_end);
  EXPECT_EQ(round_up_to_grid(Clock::time_point{nanoseconds(7)}, nanoseconds(0)), Clock::time_point{nanoseconds(7)});
}

}  // namespace
}  // namespace radaz_ivozo
