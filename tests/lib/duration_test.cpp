/*
 * Checks parse_duration on texts it must accept, comparing whole seconds and nanoseconds, and on
 * texts it must refuse, whose error text must name the fault. It then checks that converting a
 * Duration to chrono nanoseconds saturates instead of overflowing.
 */
#include "lib/duration.hpp"

#include <gtest/gtest.h>

namespace radaz_ivozo {
namespace {

// Nanoseconds in one millisecond, so 500 * kMs is half a second.
constexpr std::uint32_t kMs = 1'000'000;

TEST(DurationTest, AcceptedValues) {
  struct Case {
    const char* text;
    Duration expected;
  };
  // A bare number means seconds and unit letters are case-sensitive. Fractions and exponents are
  // applied before truncating to whole nanoseconds: 15e-1s is 1.5 s, so {1, 500000000}, and 1.5m
  // is 90 s. 250Ms yields 250000 ns, and every spelling of infinity gives Duration::max().
  const Case cases[] = {
      {"5s", {5, 0}},
      {"5", {5, 0}},
      {"10", {10, 0}},
      {"0s", {0, 0}},
      {"0", {0, 0}},
      {"500ms", {0, 500 * kMs}},
      {"1.5m", {90, 0}},
      {"2h", {7200, 0}},
      {"1d", {86400, 0}},
      {"1w", {604800, 0}},
      {"1e3ms", {1, 0}},
      {"1E3ms", {1, 0}},
      {"1e+3ms", {1, 0}},
      {"15e-1s", {1, 500 * kMs}},
      {"250Ms", {0, 250'000}},
      {"7ns", {0, 7}},
      {".5s", {0, 500 * kMs}},
      {"5.s", {5, 0}},
      {"1.0000000009s", {1, 0}},  // below a nanosecond: truncated
      {"0.1ns", {0, 0}},
      {"1e-999999999999s", {0, 0}},
      {"inf", Duration::max()},
      {"Infinity", Duration::max()},
      {"INF", Duration::max()},
      {"18446744073709551615", {UINT64_MAX, 0}},
      {"18446744073709551615.999999999s", {UINT64_MAX, 999'999'999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_duration(c.text);
    // The error text is streamed into the failure message, so a wrongly refused case shows why.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->seconds, c.expected.seconds);
    EXPECT_EQ(parsed->nanoseconds, c.expected.nanoseconds);
  }
}

TEST(DurationTest, RejectedValuesSayWhy) {
  struct Case {
    const char* text;
    const char* fault;  // a part of the description
  };
  // Upper-case S and M are refused, as are blanks anywhere and a compound form like 1m30s. A sign
  // is not a number, and anything exceeding the seconds range after scaling is too large.
  const Case cases[] = {
      {"", "empty"},
      {"-5s", "negative"},
      {"5S", "invalid time unit 'S'"},
      {"1M", "invalid time unit 'M'"},
      {"5sec", "invalid time unit 'sec'"},
      {"5us", "invalid time unit 'us'"},
      {"1y", "invalid time unit 'y'"},
      {"5 s", "blank"},
      {" 5s", "blank"},
      {"5s ", "blank"},
      {"1m 30s", "blank"},
      {"1m30s", "only one number"},
      {"s", "expected a number"},
      {"ms", "expected a number"},
      {".s", "expected a number"},
      {"+5s", "expected a number"},
      {"1e", "exponent"},
      {"1e+s", "exponent"},
      {"18446744073709551616", "too large"},
      {"1e30w", "too large"},
      {"99999999999999999999999999999999999999999999s", "too large"},
      {"1e999999999999s", "too large"},
      {"infs", "expected a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_duration(c.text);
    ASSERT_FALSE(parsed.has_value());
    // The fault only has to appear as a substring of the error text, so the wording around it may
    // change.
    EXPECT_NE(parsed.error().find(c.fault), std::string::npos) << parsed.error();
  }
}

TEST(DurationTest, TimerDurationSaturates) {
  // {2, 5} is 2 s plus 5 ns, exactly 2000000005 ns.
  EXPECT_EQ(Duration({2, 5}).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
  // Duration::max() must convert to more than a century yet stay below half the largest nanosecond
  // count plus a second.
  EXPECT_GT(Duration::max().to_chrono(), std::chrono::hours(24 * 365 * 100));
  EXPECT_LT(Duration::max().to_chrono(), std::chrono::nanoseconds::max() / 2 + std::chrono::seconds(1));
}

}  // namespace
}  // namespace radaz_ivozo
