/*
 * Tests the reconnect backoff. next takes a draw in [0, 1) and returns a pause equal to the base
 * for a draw of 0, staying above three quarters of the base for draws near 1. The base doubles
 * from 100 ms up to a 30 s cap, and reset starts over from the first base.
 */
#include "mqtt/backoff.hpp"

#include <gtest/gtest.h>

namespace radaz_ivozo::mqtt {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoff, DoublesFromTheFirstPauseToTheCapWithJitterBelowEachBase) {
  ReconnectBackoff backoff;
  // Bases 100, 200, ..., 25600 ms, then 30 s for good.
  const long bases[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000};
  for (long base : bases) {
    SCOPED_TRACE(base);
    // Copies let each draw be tried against the same base without moving the original along.
    ReconnectBackoff at_zero = backoff;
    EXPECT_EQ(at_zero.next(0.0), milliseconds(base));  // no jitter drawn: the base itself
    ReconnectBackoff at_top = backoff;
    const milliseconds shortest = at_top.next(0.999999);
    EXPECT_GT(shortest, milliseconds(base * 3 / 4));
    EXPECT_LE(shortest, milliseconds(base));
    const milliseconds pause = backoff.next(0.5);
    // Worked for a base of 800 ms: a draw of 0.5 takes 100 ms off, leaving 700 ms.
    EXPECT_EQ(pause, milliseconds(base - base / 8));
  }
}

TEST(ReconnectBackoff, PausesGrowWhateverTheDrawsUntilTheCap) {
  ReconnectBackoff backoff;
  milliseconds previous = backoff.next(0.0);  // the longest first pause...
  for (int i = 0; i < 8; ++i) {
    const milliseconds pause = backoff.next(0.999999);  // ...and the shortest of the later ones
    EXPECT_GT(pause, previous) << i;
    previous = pause;
  }
}

TEST(ReconnectBackoff, ResetAfterAnAcceptedConnectionStartsOver) {
  ReconnectBackoff backoff(milliseconds(100), milliseconds(30'000));
  for (int i = 0; i < 20; ++i) backoff.next(0.0);
  EXPECT_EQ(backoff.next(0.0), milliseconds(30'000));
  backoff.reset();
  EXPECT_EQ(backoff.next(0.0), milliseconds(100));
  EXPECT_EQ(backoff.next(0.0), milliseconds(200));
}

}  // namespace
}  // namespace radaz_ivozo::mqtt
