#pragma once

// The command line of redodod-observe: the simulator's connection options (rows shared
// through command_line), and what to watch, for how long and where the figures go.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "command_line/connection_options.hpp"
#include "lib/duration.hpp"
#include "observe/observer.hpp"
#include "run_report/pending_file.hpp"

namespace radaz_ivozo::redodod {

struct ObserveArgs : command_line::ConnectionArgs {
  std::vector<std::string> groups;  // none: every group
  std::optional<std::string> share;
  observe::Profile profile = observe::Profile::Sparkplug3;
  std::optional<Duration> duration;
  std::optional<Duration> stats_interval;
  std::optional<ListenAddress> metrics_listen;
  std::optional<std::filesystem::path> json;
  bool fail_on_violation = false;
  // --report: the page's file, already created beside its target so that a path that cannot
  // be written is refused with the command line.
  std::shared_ptr<run_report::PendingFile> report;
};

std::variant<ObserveArgs, ExitNow> parse_observe_command_line(int argc, char** argv);

}  // namespace radaz_ivozo::redodod
