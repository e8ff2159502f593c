#include "fake_json/start_instant.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

namespace radaz_ivozo::fake_json {

namespace {

using Unit = TimestampInterval::Unit;
using Count = std::expected<std::int64_t, std::string>;

std::string date_time_text(const DateTimeValue::Date& d, const DateTimeValue::Time& t) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(d.year),
                        static_cast<unsigned>(d.month), static_cast<unsigned>(d.day), static_cast<unsigned>(t.hour),
                        static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
  if (t.nanosecond != 0 && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
    std::snprintf(text + n, sizeof text - n, ".%09u", static_cast<unsigned>(t.nanosecond));
  }
  return text;
}

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::Seconds: return "seconds";
    case Unit::Milliseconds: return "milliseconds";
    case Unit::Microseconds: return "microseconds";
    case Unit::Nanoseconds: return "nanoseconds";
    case Unit::None: break;
  }
  return "";
}

// seconds * per_second + nanos / (1e9 / per_second), or nothing when it leaves i64.
// The product may leave i64 where the sum does not (the earliest nanosecond), so before
// 1970 the fraction is borrowed from the next whole second first.
std::optional<std::int64_t> scaled(std::int64_t seconds, std::uint32_t nanos, std::int64_t per_second) {
  std::int64_t fraction = static_cast<std::int64_t>(nanos) / (1'000'000'000 / per_second);
  if (seconds < 0 && fraction > 0) {
    seconds += 1;
    fraction -= per_second;
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(seconds, per_second, &count)) return std::nullopt;
  if (__builtin_add_overflow(count, fraction, &count)) return std::nullopt;
  return count;
}

// The zone TZ names, as the C library reads it: a leading ':' carries no meaning, an empty
// name is UTC, and a file of the zone database may stand for its name. Nothing when TZ is
// unset, or names the host's own zone file, which current_zone() reads.
std::optional<std::string> zone_name_from_environment() {
  const char* variable = std::getenv("TZ");
  if (variable == nullptr) return std::nullopt;
  std::string_view name = variable;
  if (name.starts_with(':')) name.remove_prefix(1);
  if (name.empty()) return "UTC";
  if (name == "/etc/localtime") return std::nullopt;
  constexpr std::string_view database = "/usr/share/zoneinfo/";
  if (name.starts_with(database)) name.remove_prefix(database.size());
  return std::string(name);
}

// The host's local time zone: TZ's when it is set, else the system's. Its database is read
// on first use; a host without one can still run every schema whose date-times carry an
// offset.
std::expected<const date::time_zone*, std::string> host_zone() {
  try {
    if (auto name = zone_name_from_environment()) return date::locate_zone(*name);
    return date::current_zone();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the local time zone is unknown: ") + e.what());
  }
}

// local: the zone of date-times without offset; null for the host's, looked up on demand.
Count start_count_with(const DateTimeValue& start, Unit unit, const date::time_zone* local) {
  if (!start.date) return std::unexpected("start_time must have both a date and a time, found a local time");
  if (!start.time) return std::unexpected("start_time must have both a date and a time, found a local date");
  if (unit == Unit::None) {
    return std::unexpected("a date-time start_time needs an interval with a unit (s, ms, Ms or ns)");
  }
  const DateTimeValue::Date& d = *start.date;
  const DateTimeValue::Time& t = *start.time;
  const std::string text = date_time_text(d, t);
  const date::year_month_day ymd{date::year{d.year}, date::month{d.month}, date::day{d.day}};
  if (!ymd.ok()) return std::unexpected("start_time " + text + " names no calendar date");
  if (t.second == 60) return std::unexpected("start_time " + text + " is a leap second, which names no instant here");
  if (t.hour > 23 || t.minute > 59 || t.second > 59 || t.nanosecond > 999'999'999) {
    return std::unexpected("start_time " + text + " names no time of day");
  }
  const std::int64_t local_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         date::sys_days{ymd}.time_since_epoch()).count() +
                                     t.hour * 3600 + t.minute * 60 + t.second;
  std::int64_t seconds = local_seconds;
  if (start.offset_minutes) {
    seconds -= std::int64_t{*start.offset_minutes} * 60;
  } else {
    auto zone = local != nullptr ? std::expected<const date::time_zone*, std::string>(local) : host_zone();
    if (!zone) return std::unexpected(zone.error());
    const date::local_info info =
        (*zone)->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
    switch (info.result) {
      case date::local_info::unique: break;
      case date::local_info::nonexistent:
        return std::unexpected("start_time " + text + " does not exist in the local time zone " +
                               std::string((*zone)->name()) + ": the clocks skip it");
      case date::local_info::ambiguous:
        return std::unexpected("start_time " + text + " is ambiguous in the local time zone " +
                               std::string((*zone)->name()) + ": the clocks pass it twice");
    }
    seconds -= info.first.offset.count();
  }
  std::optional<std::int64_t> count;
  switch (unit) {
    case Unit::Seconds: count = seconds; break;
    case Unit::Milliseconds: count = scaled(seconds, t.nanosecond, 1'000); break;
    case Unit::Microseconds: count = scaled(seconds, t.nanosecond, 1'000'000); break;
    case Unit::Nanoseconds: count = scaled(seconds, t.nanosecond, 1'000'000'000); break;
    case Unit::None: break;
  }
  if (!count) {
    std::string range;
    if (unit == Unit::Nanoseconds) range = " (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)";
    return std::unexpected("start_time " + text + " lies outside the 64-bit range of " +
                           std::string(unit_name(unit)) + " since 1970" + range);
  }
  return *count;
}

}  // namespace

Count start_count(const DateTimeValue& start, TimestampInterval::Unit unit, const date::time_zone& local) {
  return start_count_with(start, unit, &local);
}

Count start_count(const DateTimeValue& start, TimestampInterval::Unit unit) {
  return start_count_with(start, unit, nullptr);
}

}  // namespace radaz_ivozo::fake_json
