#include "fake_json/timestamp.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <exception>

namespace radaz_ivozo::fake_json {
namespace {

using Unit = TimestampInterval::Unit;

std::expected<std::int64_t, Error> invalid() { return std::unexpected(Error::invalid_timestamp()); }

// Whole seconds since the epoch of the local or UTC wall-clock reading, before any offset.
std::expected<std::int64_t, Error> wall_seconds(const DateTimeValue::Date& d,
                                                const DateTimeValue::Time& t) {
  if (d.year < -32767 || d.year > 32767) return invalid();
  const date::year_month_day ymd{date::year{d.year}, date::month{d.month}, date::day{d.day}};
  if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59 || t.nanosecond > 999'999'999) {
    return invalid();
  }
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The offset of the host's zone at a local wall-clock reading; fails when the zone skips that
// reading (a change to summer time) or passes it twice (the change back).
std::expected<std::int64_t, Error> local_offset_seconds(const date::time_zone* zone,
                                                        std::int64_t wall) {
  try {
    if (zone == nullptr) zone = date::current_zone();
    const date::local_info info = zone->get_info(date::local_seconds{std::chrono::seconds{wall}});
    if (info.result != date::local_info::unique) return invalid();
    return info.first.offset.count();
  } catch (const std::exception&) {
    // No readable zone database or local zone: no instant can be named.
    return invalid();
  }
}

std::expected<std::int64_t, Error> in_unit(std::int64_t s, std::uint32_t nanos, Unit unit) {
  std::int64_t per_second = 0;
  std::int64_t fraction = 0;
  switch (unit) {
    case Unit::None: return invalid();
    case Unit::Seconds: return s;
    case Unit::Milliseconds: per_second = 1'000; fraction = nanos / 1'000'000; break;
    case Unit::Microseconds: per_second = 1'000'000; fraction = nanos / 1'000; break;
    case Unit::Nanoseconds: per_second = 1'000'000'000; fraction = nanos; break;
  }
  // Before 1970 a fraction is taken from the next second up, so that the earliest instants
  // of the range (down to the smallest 64-bit count) do not overflow on the way.
  if (s < 0 && fraction > 0) {
    ++s;
    fraction -= per_second;
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(s, per_second, &count) ||
      __builtin_add_overflow(count, fraction, &count)) {
    return invalid();
  }
  return count;
}

// The first value of the sequence, or InvalidTimestamp for a start the sequence cannot use.
std::expected<std::int64_t, Error> first_value(const std::optional<TimestampValue>& start,
                                               const TimestampInterval& interval) {
  if (!start) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return now.time_since_epoch().count();
  }
  if (const auto* integer = std::get_if<std::int64_t>(&*start)) return *integer;
  return date_time_count(std::get<DateTimeValue>(*start), interval.unit);
}

}  // namespace

std::expected<std::int64_t, Error> date_time_count(const DateTimeValue& value, Unit unit) {
  return date_time_count(value, unit, nullptr);
}

std::expected<std::int64_t, Error> date_time_count(const DateTimeValue& value, Unit unit,
                                                   const date::time_zone* zone) {
  if (!value.date || !value.time || unit == Unit::None) return invalid();
  auto wall = wall_seconds(*value.date, *value.time);
  if (!wall) return wall;
  std::int64_t offset = 0;
  if (value.offset_minutes) {
    offset = std::int64_t{*value.offset_minutes} * 60;
  } else {
    auto local = local_offset_seconds(zone, *wall);
    if (!local) return local;
    offset = *local;
  }
  return in_unit(*wall - offset, value.time->nanosecond, unit);
}

std::expected<std::int64_t, Error> TimestampSchema::next_value() const {
  if (!cell_) [[unlikely]] return invalid();  // a moved-from record
  Cell& cell = *cell_;
  if (cell.state.load(std::memory_order_acquire) != Cell::Ready) [[unlikely]] {
    // A bare-count start (absent or integer) cannot be stepped in units: refused on every
    // call without touching the cell.
    const bool counts = !start_time || std::holds_alternative<std::int64_t>(*start_time);
    if (counts && interval.unit != Unit::None) return invalid();
    for (;;) {
      std::uint32_t state = cell.state.load(std::memory_order_acquire);
      if (state == Cell::Ready) break;
      if (state == Cell::Busy) {
        cell.state.wait(Cell::Busy, std::memory_order_acquire);
        continue;
      }
      if (!cell.state.compare_exchange_strong(state, Cell::Busy, std::memory_order_acquire)) {
        continue;
      }
      const auto first = first_value(start_time, interval);
      if (first) {
        cell.current.store(*first, std::memory_order_relaxed);
        cell.step = interval.count;
      }
      // A start that cannot be computed leaves the cell as it was, for the next caller to fail
      // the same way.
      cell.state.store(first ? Cell::Ready : Cell::Empty, std::memory_order_release);
      cell.state.notify_all();
      if (!first) return std::unexpected(first.error());
      break;
    }
  }
  // Signed atomic arithmetic wraps in two's complement; the order of fetch-and-adds alone
  // decides who gets which value, so no stronger ordering is needed.
  return cell.current.fetch_add(cell.step, std::memory_order_relaxed);
}

}  // namespace radaz_ivozo::fake_json
