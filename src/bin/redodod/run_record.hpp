#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cli.hpp"
#include "fake_spb/schema.hpp"
#include "lib/error.hpp"
#include "run_report/pending_file.hpp"

namespace radaz_ivozo::redodod {

// --report: the run's figures sampled over its time and written as one HTML page when it
// ends, however it ends. Counting is turned on by the start. Sampling runs on a thread of its
// own, so the nodes never wait for it, and holds a bounded number of samples.
class RunRecord {
 public:
  static std::unique_ptr<RunRecord> start(run_report::PendingFile file, std::vector<std::string> command_line);
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // What the run is made of, for the page's schema table: the schema as this process runs it.
  void schema(const fake_spb::Schema& schema, const Args& args);
  // Something done to the run from outside its nodes at this moment (a fault a scenario
  // injects): a line across every chart. Any thread.
  void mark(std::string label);
  // Stops sampling, takes the closing sample and puts the page in place. `error`: what the
  // run ended with, if anything.
  std::expected<void, Error> finish(const Error* error);

  class Impl;

 private:
  explicit RunRecord(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace radaz_ivozo::redodod
