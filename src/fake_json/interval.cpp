/*
 * Parses an interval text such as "250ms" into a unit and a signed 64-bit count. A known suffix is
 * cut off first, and the rest goes through a decimal parser whose failures become
 * InvalidTimestampInterval errors, with the parse message as their cause.
 */
#include <cstdint>
#include <expected>
#include <string_view>

#include "fake_json/schema.hpp"

namespace radaz_ivozo::fake_json {

namespace {

using Parsed = std::expected<std::int64_t, Error>;

Parsed fail(const char* why) { return std::unexpected(Error::invalid_timestamp_interval(why)); }

// Decimal i64 with an optional sign. Digits are taken left to right and the first fault
// wins, so "99999999999999999999x" is "too large" while "1x" is "invalid digit".
Parsed parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    // A lone sign such as "-" has no digits, so it fails as an invalid digit rather than as an
    // empty string.
    if (digits.empty()) return fail("invalid digit found in string");
  }
  // A negative number is built by subtracting each digit, so the lowest i64 parses: "-12" goes 0,
  // -1, -10, -12.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const std::int64_t digit = c - '0';
    // The multiply is checked before the digit is added: either step alone can leave the i64
    // range.
    if (__builtin_mul_overflow(value, std::int64_t{10}, &value)) {
      return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    const bool overflow = negative ? __builtin_sub_overflow(value, digit, &value)
                                   : __builtin_add_overflow(value, digit, &value);
    if (overflow) {
      return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
  }
  return value;
}

}  // namespace

std::expected<TimestampInterval, Error> TimestampInterval::parse(std::string_view text) {
  // Longest suffixes first: "ms" and "ns" also end with "s".
  struct Suffix {
    std::string_view text;
    Unit unit;
  };
  static constexpr Suffix suffixes[] = {
      {"ns", Unit::Nanoseconds},
      {"Ms", Unit::Microseconds},
      {"ms", Unit::Milliseconds},
      {"s", Unit::Seconds},
  };
  TimestampInterval interval;
  std::string_view number = text;
  for (const Suffix& suffix : suffixes) {
    // With no suffix the unit stays None and the whole text is the count ("1000" gives None,
    // 1000). "s" alone leaves an empty number, which fails.
    if (text.ends_with(suffix.text)) {
      interval.unit = suffix.unit;
      number = text.substr(0, text.size() - suffix.text.size());
      break;
    }
  }
  Parsed count = parse_i64(number);
  if (!count) return std::unexpected(count.error());
  // A zero or negative count is kept as parsed.
  interval.count = *count;
  return interval;
}

}  // namespace radaz_ivozo::fake_json
