#pragma once

// One observation run: connect, subscribe, hand every message to the observer until the
// duration is over or a termination signal comes, then print the summary (and write the
// JSON document). Returns the exit status.

#include <string>
#include <vector>

#include "observe_cli.hpp"

namespace radaz_ivozo::redodod {

// 0; 1 when the run could not start or never reached the broker, or the JSON file or the
// report could not be written; 3 with --fail-on-violation when a MUST rule failed.
// `command_line`: the words the program was started with, for the report.
int run_observer(const ObserveArgs& args, const std::vector<std::string>& command_line);

}  // namespace radaz_ivozo::redodod
