#pragma once

// Where a date-time start of a timestamp sequence lies on the time line.

#include <cstdint>
#include <expected>
#include <string>

#include "fake_json/schema.hpp"

namespace date {
class time_zone;
}

namespace radaz_ivozo::fake_json {

// The count of `unit` since 1970-01-01T00:00:00 UTC at which `start` lies, sub-unit
// fractions dropped (towards the past for seconds, as the whole seconds are floored).
// `start` must have a date and a time and `unit` must not be None; without an offset the
// date-time is read in `local`, where it must name exactly one instant. The error is a
// sentence for the user saying why no start exists.
std::expected<std::int64_t, std::string> start_count(const DateTimeValue& start, TimestampInterval::Unit unit,
                                                     const date::time_zone& local);

// Same, reading a date-time without offset in the host's local time zone (the zone TZ
// names when it is set), which is looked up only for such a date-time.
std::expected<std::int64_t, std::string> start_count(const DateTimeValue& start, TimestampInterval::Unit unit);

}  // namespace radaz_ivozo::fake_json
