#pragma once

// What a Sparkplug 3.0 host holds an edge node's names to, checked on a loaded schema
// before any node starts.

#include <expected>
#include <string>
#include <vector>

#include "fake_spb/error.hpp"
#include "fake_spb/schema_reader/places.hpp"

namespace radaz_ivozo::sparkplug3 {

// Errors (the first one in file order, at its position in the text, as the loader reports
// its own): a group, node or device id that is empty or holds `+`, `/`, `#` or NUL; a device
// id repeated under one node; a metric name repeated within one entity (a node's own metrics
// include `bdSeq` and `Node Control/Rebirth`); a `Quality` property that is not a fixed
// int32 of 0, 192 or 500.
//
// On success, one warning line per pair of ids, or of metric names within an entity, that
// differ only in case: hosts may fold case, and then the two are one.
std::expected<std::vector<std::string>, fake_spb::Error> check_schema(
    const fake_spb::schema_reader::LocatedSchema& located);

}  // namespace radaz_ivozo::sparkplug3
