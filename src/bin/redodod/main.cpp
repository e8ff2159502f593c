#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "lib/output.hpp"
#include "run_record.hpp"
#include "runtime.hpp"
#include "supervisor.hpp"

namespace {

// Thousands of simulated edge nodes need one socket each.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The lines standard output did not take: told on standard error, unless it is as stalled
// (the same pipe, say) and has no room for the line within a moment.
void report_dropped_lines(std::uint64_t dropped) {
  if (dropped == 0) return;
  const std::string text = "Warning: " + std::to_string(dropped) + " lines dropped: standard output stopped taking them\n";
  pollfd err{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&err, 1, 200) == 1 && (err.revents & POLLOUT) != 0) {
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  }
}

// Ends the process's output: the lines still queued for standard output first, then the
// error report, if any.
int finish(int status, const std::string& error_report = {}) {
  report_dropped_lines(radaz_ivozo::flush_output(std::chrono::seconds(1)));
  if (!error_report.empty()) write_stderr("Error: " + error_report + "\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace radaz_ivozo::redodod;
  // A reader of standard output that goes away (`| head -3`) ends the lines, not the run.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  auto runtime = Runtime::start();
  if (!runtime) {
    write_stderr("Failed building the Runtime: " + runtime.error() + "\n");
    return 101;
  }
  auto parsed = parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<ExitNow>(&parsed)) {
    (*runtime)->shutdown();
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);
  std::unique_ptr<RunRecord> record;
  if (args.report) record = RunRecord::start(std::move(*args.report), std::vector<std::string>(argv, argv + argc));
  auto result = supervise(**runtime, args, record.get());
  (*runtime)->shutdown();
  // The report is written also when the run failed: it shows how far it got.
  std::optional<radaz_ivozo::Error> report_error;
  if (record) {
    if (auto written = record->finish(result ? nullptr : &result.error()); !written) report_error = written.error();
  }
  if (!result) {
    if (report_error) write_stderr("Error: " + report_error->report() + "\n");
    return finish(1, result.error().report());
  }
  if (report_error) return finish(1, report_error->report());
  return finish(0);
}
