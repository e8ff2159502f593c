#pragma once

#include <expected>


#include "cli.hpp"
#include "lib/error.hpp"
#include "run_record.hpp"
#include "runtime.hpp"

namespace radaz_ivozo::redodod {

// The program's main operation, on the main thread while `runtime`'s workers run:
// loads the schema, starts every edge node's tasks, waits for a termination signal, stops
// and collects the tasks. An error here ends the process with status 1. `record`, with
// --report, learns what the run is made of.
std::expected<void, Error> supervise(Runtime& runtime, const Args& args, RunRecord* record = nullptr);

}  // namespace radaz_ivozo::redodod
