#pragma once

// One observation run: connect, subscribe, hand every message to the observer until the
// duration is over or a termination signal comes, then print the summary (and write the
// JSON document). Returns the exit status.

#include "observe_cli.hpp"

namespace radaz_ivozo::redodod {

// 0; 1 when the run could not start or never reached the broker, or the JSON file could not
// be written; 3 with --fail-on-violation when a MUST rule failed.
int run_observer(const ObserveArgs& args);

}  // namespace radaz_ivozo::redodod
