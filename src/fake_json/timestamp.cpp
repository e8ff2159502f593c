#include <chrono>

#include "fake_json/schema.hpp"
#include "fake_json/start_instant.hpp"

namespace radaz_ivozo::fake_json {
namespace {

using Unit = TimestampInterval::Unit;

// The first value of the sequence, or InvalidTimestamp for a start the sequence cannot use
// (the loader refuses those with its reasons; here only the kind of error remains).
std::expected<std::int64_t, Error> first_value(const std::optional<TimestampValue>& start,
                                               const TimestampInterval& interval) {
  if (!start) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return now.time_since_epoch().count();
  }
  if (const auto* integer = std::get_if<std::int64_t>(&*start)) return *integer;
  auto count = start_count(std::get<DateTimeValue>(*start), interval.unit);
  if (!count) return std::unexpected(Error::invalid_timestamp());
  return *count;
}

}  // namespace

std::expected<std::int64_t, Error> TimestampSchema::next_value() const {
  if (!cell_) [[unlikely]] return std::unexpected(Error::invalid_timestamp());  // moved from
  Cell& cell = *cell_;
  if (cell.state.load(std::memory_order_acquire) != Cell::Ready) [[unlikely]] {
    // A bare-count start (absent or integer) cannot be stepped in units: refused on every
    // call without touching the cell.
    const bool counts = !start_time || std::holds_alternative<std::int64_t>(*start_time);
    if (counts && interval.unit != Unit::None) return std::unexpected(Error::invalid_timestamp());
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
      std::expected<std::int64_t, Error> first = std::unexpected(Error::invalid_timestamp());
      try {
        first = first_value(start_time, interval);
      } catch (...) {
        // Waiting callers must not wait for ever on a start that threw (out of memory).
        cell.state.store(Cell::Empty, std::memory_order_release);
        cell.state.notify_all();
        throw;
      }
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
  // Signed atomic arithmetic wraps in two's complement; the order of the fetch-and-adds alone
  // decides who gets which value, so no stronger ordering is needed.
  return cell.current.fetch_add(cell.step, std::memory_order_relaxed);
}

}  // namespace radaz_ivozo::fake_json
