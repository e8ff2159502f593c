/*
 * Parses the command line's durations into whole seconds and nanoseconds with exact integer
 * arithmetic, and converts them to a chrono count for timers. parse_duration splits the text into
 * a digit string, a count of fraction digits, a decimal exponent and a unit from kUnits. It then
 * builds the value in nanoseconds as a 128-bit integer, so no floating-point rounding occurs. Each
 * stage returns a message naming its fault, and only to_chrono saturates.
 */
#include "lib/duration.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>

namespace radaz_ivozo {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

struct Unit {
  std::string_view suffix;
  std::uint64_t nanoseconds;
};

// Case matters: "Ms" is microseconds, "ms" milliseconds; months and years do not exist here
// because their length varies.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"Ms", 1'000},
    {"ms", 1'000'000},
    {"s", kNanosPerSecond},
    {"m", 60 * kNanosPerSecond},
    {"h", 3'600 * kNanosPerSecond},
    {"d", 86'400 * kNanosPerSecond},
    {"w", 7 * 86'400 * kNanosPerSecond},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII-only, locale-dependent comparison, used only for the inf and infinity spellings.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The largest value of u128 divided by ten: multiplying anything above it overflows.
constexpr u128 kU128Max = ~u128{0};

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  // Half the range of a signed 64-bit nanosecond count, so that "now + interval" cannot
  // overflow a steady clock.
  constexpr std::uint64_t kMaxSeconds = (INT64_MAX / 2) / kNanosPerSecond;
  // Saturates instead of overflowing; Duration::max() lands here too.
  if (seconds >= kMaxSeconds) return std::chrono::nanoseconds(static_cast<std::int64_t>(kMaxSeconds * kNanosPerSecond));
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
}

std::expected<Duration, std::string> parse_duration(std::string_view text) {
  if (text.empty()) return std::unexpected("the value is empty; expected a number and a time unit, such as 5s");
  // Checked before the sign and the digits, so INF or Infinity is accepted in any case.
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) return Duration::max();
  if (text.front() == '-') return std::unexpected("negative durations are not allowed");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      return std::unexpected("unexpected blank at position " + std::to_string(i + 1) +
                             "; write one number directly followed by one time unit, such as 90s");
    }
  }

  // Number: digits, an optional fraction, an optional exponent.
  std::size_t pos = 0;
  // For 1.25e1s this becomes "125" with two fraction digits and exponent 1, a value of 12.5
  // seconds.
  std::string digits;  // significant digits of whole part and fraction together
  std::int64_t fraction_digits = 0;
  bool any_digit = false;
  while (pos < text.size() && is_digit(text[pos])) digits += text[pos++], any_digit = true;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) digits += text[pos++], ++fraction_digits, any_digit = true;
  }
  if (!any_digit) {
    return std::unexpected("expected a number at the start of '" + std::string(text) + "'");
  }
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t e = pos + 1;
    bool negative = false;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) negative = text[e++] == '-';
    // An 'e' with no digit after it, as in 5es or 5e+, is a fault rather than the start of a unit.
    if (e >= text.size() || !is_digit(text[e])) return std::unexpected("the exponent of the number has no digits");
    while (e < text.size() && is_digit(text[e])) {
      // Saturate: beyond this the value is zero or overflows whatever the digits are.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[e] - '0'), 1'000'000);
      ++e;
    }
    if (negative) exponent = -exponent;
    pos = e;
  }

  std::string_view suffix = text.substr(pos);
  std::uint64_t unit_nanos = kNanosPerSecond;  // a bare number counts in seconds
  if (!suffix.empty()) {
    // A digit in the suffix means a second number, as in 1m30s.
    if (std::any_of(suffix.begin(), suffix.end(), is_digit)) {
      return std::unexpected("only one number and one time unit are allowed, found '" + std::string(suffix) +
                             "' after the first number");
    }
    // Exact, case-sensitive match against the table; an empty suffix skips this and keeps seconds.
    auto unit = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& u) { return u.suffix == suffix; });
    if (unit == std::end(kUnits)) {
      return std::unexpected("invalid time unit '" + std::string(suffix) +
                             "'; valid units are ns, Ms (microseconds), ms, s, m, h, d and w");
    }
    unit_nanos = unit->nanoseconds;
  }

  // value = digits × 10^(exponent − fraction_digits) × unit, exactly, truncated to whole
  // nanoseconds.
  std::size_t first = digits.find_first_not_of('0');
  // All zeros, such as 0 or 0.000e99, gives zero before any scaling, so a huge exponent on zero
  // never overflows.
  if (first == std::string::npos) return Duration{};
  digits.erase(0, first);
  const std::string_view too_large = "the duration is too large";
  u128 value = 0;
  for (char c : digits) {
    if (value > (kU128Max - 9) / 10) return std::unexpected(std::string(too_large));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // The unit is applied before the decimal scale, so division for a negative scale truncates only
  // at the end. For 1.5m, 15 × 60e9 = 9e11, and one division by ten gives 9e10 ns, that is 90
  // seconds.
  if (value > kU128Max / unit_nanos) return std::unexpected(std::string(too_large));
  value *= unit_nanos;
  // Positive scales multiply with an overflow check. Negative ones divide and stop once the value
  // reaches zero, which bounds the loop even for exponents near -1,000,000.
  for (std::int64_t scale = exponent - fraction_digits; scale != 0;) {
    if (scale > 0) {
      if (value > kU128Max / 10) return std::unexpected(std::string(too_large));
      value *= 10;
      --scale;
    } else {
      value /= 10;
      ++scale;
      if (value == 0) break;
    }
  }
  // For 1e3ms, 1 × 1,000,000 ns scaled by 10^3 is 1e9 ns, giving 1 second and 0 nanoseconds.
  u128 seconds = value / kNanosPerSecond;
  if (seconds > UINT64_MAX) return std::unexpected(std::string(too_large));
  return Duration{static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(value % kNanosPerSecond)};
}

}  // namespace radaz_ivozo
