#pragma once

#include <expected>

#include "cli.hpp"
#include "fake_spb/schema.hpp"
#include "lib/error.hpp"
#include "scenario.hpp"

namespace radaz_ivozo::redodod {

// --check: what a run of `schema` would publish, without connecting. Prints on standard
// output the group, the count of nodes, devices and metrics, the payloads and metrics per
// report interval and per second, the size of the largest birth and data payload (each
// kind of entity encoded once) and warnings about what would not work as the file
// suggests. Fails with the error a run would end with when a node cannot be set up.
// With a scenario, what it does and which nodes each fault hits, and a warning for a fault
// that hits none.
std::expected<void, Error> check_schema(fake_spb::Schema schema, const Args& args, const Scenario* scenario = nullptr);

}  // namespace radaz_ivozo::redodod
