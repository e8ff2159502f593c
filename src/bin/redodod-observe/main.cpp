/*
 * Parses the command line, exits with its status on help, version or error, and otherwise runs the
 * observer.
 */
#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include "observe_cli.hpp"
#include "observe_run.hpp"

int main(int argc, char** argv) {
  using namespace radaz_ivozo::redodod;
  // A write to a closed socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_observe_command_line(argc, argv);
  if (const auto* exit = std::get_if<ExitNow>(&parsed)) return exit->status;
  return run_observer(std::get<ObserveArgs>(parsed), std::vector<std::string>(argv, argv + argc));
}
