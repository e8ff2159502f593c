#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "cli.hpp"
#include "lib/error.hpp"

namespace radaz_ivozo::stats {
class MetricsEndpoint;
}

namespace radaz_ivozo::redodod {

// The process's resident memory now, and its peak so far, in bytes.
std::uint64_t resident_bytes();
std::uint64_t peak_resident_bytes();

// The live figures of a run, as the command line asks for them: with --stats a line on
// standard error every interval and a summary when the run ends; with --metrics-listen a
// Prometheus endpoint; with --scenario the faults injected by kind, in both, and a line of
// them at exit even without --stats. Counting is turned on only when one of them is asked
// for. Nothing of it writes to standard output.
class RunFigures {
 public:
  // Starts what `args` asks for (possibly nothing). Fails when the endpoint cannot listen.
  static std::expected<std::unique_ptr<RunFigures>, Error> start(const Args& args);
  ~RunFigures();
  RunFigures(const RunFigures&) = delete;
  RunFigures& operator=(const RunFigures&) = delete;

  // Stops the interval lines and, with --stats, prints the summary. Called once the run is
  // over; the endpoint keeps serving until destruction.
  void finish();

  class Printer;

 private:
  RunFigures() = default;
  std::unique_ptr<Printer> printer_;
  std::unique_ptr<stats::MetricsEndpoint> endpoint_;
  // A scenario runs: its faults are counted and summed up at exit.
  bool faults_ = false;
};

}  // namespace radaz_ivozo::redodod
