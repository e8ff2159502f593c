/*
 * Keeps sampled rows in three parallel arrays (ticks, seconds, and values laid row after row),
 * thinning to every other kept tick whenever full; close appends one last row, after which sample
 * does nothing.
 */
#include "run_report/timeline.hpp"

#include <algorithm>
#include <cassert>

namespace radaz_ivozo::run_report {

// At least two slots: with one, each thinning would keep only tick 0 and no later tick could ever
// be stored.
Timeline::Timeline(std::size_t columns, std::size_t capacity) : columns_(columns), capacity_(std::max<std::size_t>(capacity, 2)) {
  ticks_.reserve(capacity_);
  seconds_.reserve(capacity_ + 1);
  values_.reserve((capacity_ + 1) * columns_);
}

void Timeline::sample(std::uint64_t tick, double seconds, std::span<const double> values) {
  // Example, capacity 4: ticks 0 to 3 fill it; tick 4 doubles the step to 2, keeps 0 and 2, then
  // stores 4; tick 5 is dropped here.
  if (closed_ || tick % step_ != 0) return;
  if (ticks_.size() == capacity_) {
    step_ *= 2;
    std::size_t kept = 0;
    for (std::size_t row = 0; row < ticks_.size(); ++row) {
      if (ticks_[row] % step_ != 0) continue;
      ticks_[kept] = ticks_[row];
      seconds_[kept] = seconds_[row];
      std::copy_n(values_.begin() + std::ptrdiff_t(row * columns_), columns_, values_.begin() + std::ptrdiff_t(kept * columns_));
      ++kept;
    }
    ticks_.resize(kept);
    seconds_.resize(kept);
    values_.resize(kept * columns_);
    if (tick % step_ != 0) return;
  }
  ticks_.push_back(tick);
  append(seconds, values);
}

void Timeline::close(double seconds, std::span<const double> values) {
  if (closed_) return;
  closed_ = true;
  // Taken on the heels of the last tick: a span of no time would have no rate.
  if (!seconds_.empty() && seconds <= seconds_.back()) {
    seconds_.pop_back();
    values_.resize(seconds_.size() * columns_);
  }
  append(seconds, values);
}

void Timeline::append(double seconds, std::span<const double> values) {
  assert(values.size() == columns_);
  seconds_.push_back(seconds);
  for (std::size_t c = 0; c < columns_; ++c) values_.push_back(c < values.size() ? values[c] : 0.0);
}

}  // namespace radaz_ivozo::run_report
