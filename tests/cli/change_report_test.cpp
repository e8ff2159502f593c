/*
 * Checks ChangeReport's choice of metrics to report against the probability each metric is given,
 * its limit on how long a metric stays silent, and the repeatability of its draws inside one
 * seeded stream. Also checks how a fault schema spreads its counted injection times.
 */
#include "change_report.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "lib/seeded_draws.hpp"

namespace radaz_ivozo::redodod {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const ChangeOdds> odds(std::vector<double> p) {
  auto o = std::make_shared<ChangeOdds>();
  o->probability = std::move(p);
  return o;
}

int reported(const std::vector<std::uint64_t>& bits) {
  int n = 0;
  for (std::uint64_t w : bits) n += std::popcount(w);
  return n;
}

TEST(ChangeReport, ReportsItsShareOfMetricIntervals) {
  for (double p : {0.05, 0.2, 0.5, 0.9}) {
    SCOPED_TRACE(p);
    ChangeReport report(odds(std::vector<double>(100, p)), 0);
    std::vector<std::uint64_t> changed;
    int total = 0;
    // 100 metrics fill two 64-bit words per decide. Over 100 calls, the share of bits set must sit
    // within 0.03 of p.
    for (std::uint64_t k = 0; k < 100; ++k) {  // 10,000 metric intervals
      report.decide(k, changed);
      ASSERT_EQ(changed.size(), 2u);
      total += reported(changed);
    }
    EXPECT_NEAR(total / 10000.0, p, 0.03);
  }
}

TEST(ChangeReport, HybridNeverLeavesAMetricSilentBeyondItsLimitAndBirthsCount) {
  ChangeReport report(odds({0.0, 0.1, 1.0}), 4);
  std::vector<std::uint64_t> changed;
  std::uint64_t last[3] = {0, 0, 0};
  for (std::uint64_t k = 1; k <= 200; ++k) {
    // born at interval 100 counts as a report of every metric, so each silence is measured from
    // there.
    if (k == 100) {
      report.born(k);
      for (auto& l : last) l = k;
      continue;
    }
    EXPECT_TRUE(report.decide(k, changed));
    for (int i = 0; i < 3; ++i) {
      if (changed[0] >> i & 1) {
        EXPECT_LE(k - last[i], 4u) << "metric " << i << " at " << k;
        last[i] = k;
      }
    }
    // Metric 0 has probability 0, so only the limit reports it, and it never falls more than three
    // intervals behind.
    EXPECT_LE(k - last[0], 3u);
  }
  EXPECT_EQ(silence_intervals(60s, 5s), 12u);
  EXPECT_EQ(silence_intervals(1s, 5s), 1u);
}

TEST(ChangeReport, ChoicesRepeatInsideTheSameSeededStream) {
  const StreamKey key = stream_key(9, {"g", "n"});
  std::vector<std::uint64_t> first, second;
  {
    ChangeReport report(odds(std::vector<double>(70, 0.3)), 0);
    SeededDraws scope(key, draw_nonce(DrawPurpose::Changes, 5));
    report.decide(5, first);
  }
  {
    ChangeReport report(odds(std::vector<double>(70, 0.3)), 0);
    SeededDraws scope(key, draw_nonce(DrawPurpose::Changes, 5));
    report.decide(5, second);
  }
  EXPECT_EQ(first, second);
}

TEST(FaultSchedule, CountedInjectionsSitInsideTheirWindowEvenlySpread) {
  FaultSchema f;
  f.start = 10s;
  f.duration = 40s;
  f.count = 4;
  // The 40 s window is cut into four 10 s slices, with each injection at the middle of its slice:
  // 10 + 5 = 15 s, then one every 10 s.
  EXPECT_EQ(injection_times(f), (std::vector<std::chrono::nanoseconds>{15s, 25s, 35s, 45s}));
  f.count.reset();
  f.probability = 0.5;
  EXPECT_TRUE(injection_times(f).empty());
}

}  // namespace
}  // namespace radaz_ivozo::redodod
