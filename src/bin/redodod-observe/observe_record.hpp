#pragma once

// --report for the observer: its figures sampled over the run and written as one HTML page
// at exit, however the run ends. The observer's own loop takes the samples (it runs on one
// thread, and the figures are its own), at a fixed tick; the timeline keeps a bounded
// number of them.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "observe/observer.hpp"
#include "run_report/pending_file.hpp"

namespace radaz_ivozo::redodod {

class ObserveRecord {
 public:
  using Clock = std::chrono::steady_clock;
  // Twice a second: a short run still draws a curve, and the timeline thins itself out as a
  // long one goes on.
  static constexpr std::chrono::milliseconds kTick{500};

  // `about`: rows of the page's table of what was observed (broker, groups, profile).
  ObserveRecord(run_report::PendingFile file, std::vector<std::string> command_line, observe::Profile profile,
                std::vector<std::vector<std::string>> about, Clock::time_point start);
  ~ObserveRecord();
  ObserveRecord(const ObserveRecord&) = delete;
  ObserveRecord& operator=(const ObserveRecord&) = delete;

  // When the next sample is due.
  Clock::time_point next_due() const;
  // Takes the sample of every tick that has come by `now` (one sample: ticks missed while the
  // loop was busy are not made up).
  void sample(const observe::Figures& figures, Clock::time_point now);
  // The closing sample and the page put in place. `error`: what the run ended with, if
  // anything.
  std::expected<void, Error> finish(const observe::Figures& figures, Clock::time_point now, const Error* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace radaz_ivozo::redodod
