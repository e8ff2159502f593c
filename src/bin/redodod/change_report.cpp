/*
 * Decides, per interval, which metrics of one entity a data payload carries. ChangeOdds holds one
 * probability per metric, shared by the entities of a list, and ChangeReport draws against it each
 * interval; under the hybrid policy it also forces a metric whose silence has reached the limit.
 * Two helpers turn a silence into whole intervals and place an event fault's injections in its
 * window.
 */
#include "change_report.hpp"

#include <algorithm>
#include <limits>

#include "lib/random.hpp"

namespace radaz_ivozo::redodod {

std::shared_ptr<const ChangeOdds> ChangeOdds::of(const ReportSchema& report, std::span<const std::string_view> names) {
  auto odds = std::make_shared<ChangeOdds>();
  odds->probability.reserve(names.size());
  for (std::string_view name : names) odds->probability.push_back(report.probability_of(name));
  return odds;
}

ChangeReport::ChangeReport(std::shared_ptr<const ChangeOdds> odds, std::uint32_t max_silence_intervals)
    : odds_(std::move(odds)), max_silence_(max_silence_intervals) {
  // Under the changes policy the vector stays empty and decide never reads it; the zeros make
  // silences count from interval 0 until born moves them.
  if (max_silence_ > 0) last_reported_.assign(odds_->probability.size(), 0);
}

bool ChangeReport::decide(std::uint64_t interval, std::vector<std::uint64_t>& changed) {
  const std::vector<double>& p = odds_->probability;
  // One bit per metric, rounded up to whole words and all cleared first: 70 metrics take 2 words.
  changed.assign((p.size() + 63) / 64, 0);
  bool any = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // One draw per metric whatever its odds, so that a rule changed for one metric leaves
    // the choices of the others as they were.
    bool report = random_unit<double>() < p[i];
    if (max_silence_ > 0) {
      // With max_silence 3 and a last report at interval 2, interval 5 forces the metric (5 - 2 >=
      // 3) and restarts its silence.
      report = report || interval - last_reported_[i] >= max_silence_;
      if (report) last_reported_[i] = interval;
    }
    if (report) {
      changed[i / 64] |= std::uint64_t{1} << (i % 64);
      any = true;
    }
  }
  return any;
}

void ChangeReport::born(std::uint64_t interval) {
  std::fill(last_reported_.begin(), last_reported_.end(), interval);
}

std::uint32_t silence_intervals(std::chrono::nanoseconds max_silence, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return 1;
  // Whole intervals, truncated: a 12s silence at a 5s interval gives 2.
  const auto n = max_silence / interval;
  if (n < 1) return 1;
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(n);
}

std::vector<std::chrono::nanoseconds> injection_times(const FaultSchema& fault) {
  std::vector<std::chrono::nanoseconds> times;
  if (!fault.count) return times;
  const std::uint32_t n = *fault.count;
  times.reserve(n);
  // Long windows in nanoseconds times a count overflow 64 bits: slice in long double.
  const long double slice = static_cast<long double>(fault.duration.count()) / n;
  for (std::uint32_t i = 0; i < n; ++i) {
    // With a 10s window and a count of 4, the slice is 2.5s and the injections fall 1.25s, 3.75s,
    // 6.25s and 8.75s after start.
    times.push_back(fault.start + std::chrono::nanoseconds(static_cast<std::int64_t>(slice * (i + 0.5L))));
  }
  return times;
}

}  // namespace radaz_ivozo::redodod
