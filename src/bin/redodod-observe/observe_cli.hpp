#pragma once

// The command line of redodod-observe: the simulator's connection options (rows shared
// through command_line), and what to watch, for how long and where the figures go.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "command_line/connection_options.hpp"
#include "lib/duration.hpp"
#include "observe/observer.hpp"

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
};

std::variant<ObserveArgs, ExitNow> parse_observe_command_line(int argc, char** argv);

}  // namespace radaz_ivozo::redodod
