#pragma once

// The generator records of a schema file: how each value is made up. Loaded once, read-only
// afterwards except for the run-time cell of a TimestampSchema.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fake_json/error.hpp"

namespace radaz_ivozo::fake_json {

struct BoolSchema {
  std::optional<bool> fixed;

  bool rand_value() const;

  friend bool operator==(const BoolSchema&, const BoolSchema&) = default;
};

template <class T>
struct NumberRangeSchema {
  std::optional<T> min;
  std::optional<T> max;

  friend bool operator==(const NumberRangeSchema&, const NumberRangeSchema&) = default;
};

// T is one of int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
// float, double; rand_value is instantiated for exactly those.
template <class T>
struct NumberSchema {
  struct Fixed {
    T value;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  using Range = NumberRangeSchema<T>;

  std::variant<Fixed, Range> variant;

  T rand_value() const;

  friend bool operator==(const NumberSchema&, const NumberSchema&) = default;
};

struct StringSchema {
  struct Fixed {
    std::string value;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  struct Random {
    std::optional<std::string> charset;
    NumberSchema<std::uint64_t> length;
    friend bool operator==(const Random&, const Random&) = default;
  };
  struct Samples {
    std::vector<std::string> values;
    friend bool operator==(const Samples&, const Samples&) = default;
  };

  std::variant<Fixed, Random, Samples> variant;

  std::expected<std::string, Error> rand_value() const;
  // Same draw as rand_value, appended to out: a caller that reuses out across payloads
  // makes no allocation per value once its capacity has grown.
  std::expected<void, Error> append_value(std::string& out) const;

  friend bool operator==(const StringSchema&, const StringSchema&) = default;
};

// A TOML date-time of any of its four forms: date and time each optional, offset optional.
struct DateTimeValue {
  struct Date {
    std::int32_t year;
    std::uint8_t month;
    std::uint8_t day;
    friend bool operator==(const Date&, const Date&) = default;
  };
  struct Time {
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
    std::uint32_t nanosecond;
    friend bool operator==(const Time&, const Time&) = default;
  };
  std::optional<Date> date;
  std::optional<Time> time;
  // Minutes east of UTC; 0 for "Z".
  std::optional<std::int16_t> offset_minutes;

  friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
};

using TimestampValue = std::variant<std::int64_t, DateTimeValue>;

struct TimestampInterval {
  enum class Unit { None, Seconds, Milliseconds, Microseconds, Nanoseconds };
  Unit unit = Unit::None;
  std::int64_t count = 0;

  // "1000", "5s", "250ms", "10Ms", "100ns", "+5s", "-1s"; InvalidTimestampInterval otherwise.
  static std::expected<TimestampInterval, Error> parse(std::string_view text);

  friend bool operator==(const TimestampInterval&, const TimestampInterval&) = default;
};

// Where one sequence of timestamps stands: set up by its first value, then advanced by every
// call. Safe to advance from many threads.
class TimestampCell {
 public:
  TimestampCell() = default;
  TimestampCell(const TimestampCell&) = delete;
  TimestampCell& operator=(const TimestampCell&) = delete;

 private:
  friend class TimestampSchema;
  enum State : std::uint32_t { Empty, Busy, Ready };
  std::atomic<std::uint32_t> state_{Empty};
  std::atomic<std::int64_t> current_{0};
};

// An arithmetic sequence of timestamps. Movable, not copyable: the record owns one cell, so
// every user of one record advances the same sequence, unless it keeps cells of its own and
// passes them in.
class TimestampSchema {
 public:
  TimestampSchema(std::optional<TimestampValue> start, TimestampInterval step)
      : start_time(std::move(start)), interval(step), cell_(std::make_unique<OwnCell>()) {}
  TimestampSchema(TimestampSchema&&) noexcept = default;
  TimestampSchema& operator=(TimestampSchema&&) noexcept = default;

  std::optional<TimestampValue> start_time;
  TimestampInterval interval;
  // Every value of next_value() is the system clock's UTC milliseconds: the payload
  // timestamps of a run whose latency is measured at the other end.
  bool utc_clock = false;

  // The next value of the record's own sequence, or InvalidTimestamp. Safe to call from many
  // threads.
  std::expected<std::int64_t, Error> next_value() const;
  // The same for the sequence that `cell` holds: callers that share one record yet must each
  // count on their own keep a cell each.
  std::expected<std::int64_t, Error> next_value(TimestampCell& cell) const;

  // Compares the loaded description only, not the run-time state.
  friend bool operator==(const TimestampSchema& a, const TimestampSchema& b) {
    return a.start_time == b.start_time && a.interval == b.interval;
  }

 private:
  // On a cache line of its own, as the payload timestamp is advanced by every thread.
  struct alignas(64) OwnCell {
    TimestampCell cell;
  };
  std::unique_ptr<OwnCell> cell_;
};

}  // namespace radaz_ivozo::fake_json
