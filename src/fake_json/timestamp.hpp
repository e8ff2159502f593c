#pragma once

// The start of a timestamp sequence that begins at a date-time.

#include <cstdint>
#include <expected>

#include "fake_json/error.hpp"
#include "fake_json/schema.hpp"

namespace date {
class time_zone;
}

namespace radaz_ivozo::fake_json {

// The instant named by value, counted in unit since 1970-01-01T00:00:00 UTC, rounded down
// (whole seconds S, possibly negative, then the nanoseconds past S truncated to the unit).
// "Z" reads as UTC, a numeric offset is subtracted, no offset means the host's local time
// zone. InvalidTimestamp when no single count exists: date or time missing, unit None, a
// field out of range (a second of 60 included), a local time the zone skips or repeats,
// or a count beyond 64 bits.
std::expected<std::int64_t, Error> date_time_count(const DateTimeValue& value,
                                                   TimestampInterval::Unit unit);
// The same with zone standing for the host's zone (nullptr: the host's zone).
std::expected<std::int64_t, Error> date_time_count(const DateTimeValue& value,
                                                   TimestampInterval::Unit unit,
                                                   const date::time_zone* zone);

}  // namespace radaz_ivozo::fake_json
