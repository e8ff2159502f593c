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
  if (utc_clock) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return now.time_since_epoch().count();
  }
  if (!cell_) [[unlikely]] return std::unexpected(Error::invalid_timestamp());  // moved from
  return next_value(cell_->cell);
}

// Set up once by the first successful call; concurrent first callers wait on the state. After
// that a call is one acquire load and one fetch-and-add.
std::expected<std::int64_t, Error> TimestampSchema::next_value(TimestampCell& cell) const {
  using State = TimestampCell::State;
  if (cell.state_.load(std::memory_order_acquire) != State::Ready) [[unlikely]] {
    // A bare-count start (absent or integer) cannot be stepped in units: refused on every
    // call without touching the cell.
    const bool counts = !start_time || std::holds_alternative<std::int64_t>(*start_time);
    if (counts && interval.unit != Unit::None) return std::unexpected(Error::invalid_timestamp());
    for (;;) {
      std::uint32_t state = cell.state_.load(std::memory_order_acquire);
      if (state == State::Ready) break;
      if (state == State::Busy) {
        cell.state_.wait(State::Busy, std::memory_order_acquire);
        continue;
      }
      if (!cell.state_.compare_exchange_strong(state, State::Busy, std::memory_order_acquire)) {
        continue;
      }
      std::expected<std::int64_t, Error> first = std::unexpected(Error::invalid_timestamp());
      try {
        first = first_value(start_time, interval);
      } catch (...) {
        // Waiting callers must not wait for ever on a start that threw (out of memory).
        cell.state_.store(State::Empty, std::memory_order_release);
        cell.state_.notify_all();
        throw;
      }
      if (first) cell.current_.store(*first, std::memory_order_relaxed);
      // A start that cannot be computed leaves the cell as it was, for the next caller to fail
      // the same way.
      cell.state_.store(first ? State::Ready : State::Empty, std::memory_order_release);
      cell.state_.notify_all();
      if (!first) return std::unexpected(first.error());
      break;
    }
  }
  // Signed atomic arithmetic wraps in two's complement; the order of the fetch-and-adds alone
  // decides who gets which value, so no stronger ordering is needed. The step is the record's,
  // which nobody changes while values are drawn.
  return cell.current_.fetch_add(interval.count, std::memory_order_relaxed);
}

}  // namespace radaz_ivozo::fake_json
