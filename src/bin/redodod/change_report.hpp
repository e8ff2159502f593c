#pragma once

// Report by exception for one entity: which of its metrics a data payload carries. Each
// metric changes at an interval with its own probability; under the hybrid policy a metric
// silent for max_silence intervals is reported anyway, so a host can tell a quiet metric
// from a dead one. Draws come from the calling thread's random source: inside the entity's
// seeded scope in a seeded run, so the choice is as reproducible as the values.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "scenario.hpp"

namespace radaz_ivozo::redodod {

// Per metric of one list, shared by every entity that reads the list.
struct ChangeOdds {
  std::vector<double> probability;
  // The list's metrics named, in order: the report policy's rules match them by name.
  static std::shared_ptr<const ChangeOdds> of(const ReportSchema& report, std::span<const std::string_view> names);
};

class ChangeReport {
 public:
  // max_silence_intervals: 0 for the changes policy; for hybrid, the intervals a metric may
  // stay unreported (at least 1).
  ChangeReport(std::shared_ptr<const ChangeOdds> odds, std::uint32_t max_silence_intervals);

  // Interval `interval` (counted from 0 by the caller): sets bit i of `changed` for each
  // metric to report and says whether any is. `changed` is resized to the list's words.
  bool decide(std::uint64_t interval, std::vector<std::uint64_t>& changed);
  // A birth carried every metric: silences count from it.
  void born(std::uint64_t interval);

 private:
  std::shared_ptr<const ChangeOdds> odds_;
  std::uint32_t max_silence_;
  // Hybrid only: the interval each metric was last reported at.
  std::vector<std::uint64_t> last_reported_;
};

// The silence a hybrid policy allows, in whole intervals of the given length (at least 1).
std::uint32_t silence_intervals(std::chrono::nanoseconds max_silence, std::chrono::nanoseconds interval);

// When the injections of an event fault fall, counted from the run's start: `count` of them
// at the middles of equal slices of the window. Empty for a fault drawn per interval.
std::vector<std::chrono::nanoseconds> injection_times(const FaultSchema& fault);

}  // namespace radaz_ivozo::redodod
