#pragma once

// Figures of a run sampled over its time, in bounded memory however long the run lasts.
//
// Samples come on a fixed tick. Up to `capacity` of them are kept; when that many are held,
// every other one goes and from then on only every other tick is kept, so a run of days holds
// as many samples as one of minutes, evenly spaced at a coarser step. Columns hold either
// running totals (counters) or levels (gauges): dropping a sample of a running total loses
// no count, the rate between two kept samples is the exact average over their span.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace radaz_ivozo::run_report {

class Timeline {
 public:
  explicit Timeline(std::size_t columns, std::size_t capacity = 720);

  // The sample of tick `tick` (0, 1, 2, ... on the sampler's clock), taken `seconds` after the
  // start; ignored unless the tick is one the current step keeps.
  void sample(std::uint64_t tick, double seconds, std::span<const double> values);
  // The last sample, at the end of the run: always kept, whatever the step; nothing follows it.
  void close(double seconds, std::span<const double> values);

  std::size_t columns() const { return columns_; }
  std::size_t size() const { return seconds_.size(); }
  double seconds(std::size_t row) const { return seconds_[row]; }
  double value(std::size_t row, std::size_t column) const { return values_[row * columns_ + column]; }
  // Ticks between two kept samples (the closing one aside).
  std::uint64_t step() const { return step_; }

 private:
  void append(double seconds, std::span<const double> values);

  std::size_t columns_;
  std::size_t capacity_;
  std::uint64_t step_ = 1;
  bool closed_ = false;
  std::vector<std::uint64_t> ticks_;
  std::vector<double> seconds_;
  std::vector<double> values_;  // row after row
};

}  // namespace radaz_ivozo::run_report
