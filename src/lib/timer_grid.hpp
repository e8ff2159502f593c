#pragma once

// Timers of thousands of tasks that end at nearby but distinct instants wake the reactor once
// each, and every wake-up costs an epoll_wait and a timerfd_settime (a tenth of the program's
// CPU at 11,000 payloads a second). Deadlines rounded up to a shared grid end together: the
// timers of one grid cell share one wake-up. A rounded timer never ends early.

#include <chrono>

namespace radaz_ivozo {

// The coarsest grid: 2^20 ns, about a millisecond.
inline constexpr std::chrono::nanoseconds kMaxTimerGrid{1 << 20};

// The grid for a wait of `interval`: about a thousandth of it (so the wait grows by about
// 0.05 % on average), a power of two of nanoseconds, at most kMaxTimerGrid; zero (no
// rounding) below a few microseconds.
std::chrono::nanoseconds timer_grid_for(std::chrono::nanoseconds interval);

// `deadline` rounded up to a multiple of `grid`; unchanged for a zero grid, or so close to
// the clock's end that rounding would overflow (such a timer never ends anyway).
std::chrono::steady_clock::time_point round_up_to_grid(std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::nanoseconds grid);

}  // namespace radaz_ivozo
