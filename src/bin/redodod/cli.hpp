#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "duration.hpp"

namespace radaz_ivozo {

struct Args {
  std::filesystem::path schema;
  std::string broker_host = "localhost";
  std::uint16_t broker_port = 1883;
  Duration report_interval{5, 0};
  // --sparkplug3: the Sparkplug 3.0 lifecycle instead of the default behaviour.
  bool sparkplug3 = false;
  // --primary-host (with --sparkplug3 only): births wait for this host's STATE.
  std::optional<std::string> primary_host;
};

// The process should end at once with this status: help or version printed (0), or the
// command line rejected (2, the error already on standard error).
struct ExitNow {
  int status;
};

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv);

}  // namespace radaz_ivozo
