/*
 * Tests TimestampInterval::parse, which reads an optionally signed decimal count, followed by an
 * optional unit suffix, into a unit and a 64-bit count. Cases are tables of text with their
 * expected result, so adding a case needs only a new row. Failures carry the integer parse failure
 * text as the cause of an invalid_timestamp_interval error. The error's line form prefixes that
 * cause with "Invalid timestamp interval: ".
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_json/schema.hpp"

namespace radaz_ivozo::fake_json {
namespace {

using Unit = TimestampInterval::Unit;

struct Good {
  std::string text;
  Unit unit;
  std::int64_t count;
};

// Leading zeros and an explicit plus sign are accepted, and both int64 limits parse exactly.
TEST(TimestampIntervalParse, AcceptsSignedCountsWithEverySuffix) {
  const Good cases[] = {
      {"1000", Unit::None, 1000},
      {"0", Unit::None, 0},
      {"5s", Unit::Seconds, 5},
      {"+5s", Unit::Seconds, 5},
      {"-1s", Unit::Seconds, -1},
      {"250ms", Unit::Milliseconds, 250},
      {"10Ms", Unit::Microseconds, 10},
      {"100ns", Unit::Nanoseconds, 100},
      {"007ms", Unit::Milliseconds, 7},
      {"9223372036854775807", Unit::None, INT64_MAX},
      {"-9223372036854775808ns", Unit::Nanoseconds, INT64_MIN},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = TimestampInterval::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (TimestampInterval{c.unit, c.count}));
  }
}

struct Bad {
  std::string text;
  const char* cause;
};

TEST(TimestampIntervalParse, RejectsWithTheIntegerParseFailureAsCause) {
  const char* empty = "cannot parse integer from empty string";
  const char* digit = "invalid digit found in string";
  const char* large = "number too large to fit in target type";
  const char* small = "number too small to fit in target type";
  // The suffix is taken off first, so text that is only a suffix leaves an empty number. Anything
  // left that is not digits after one optional sign is an invalid digit, including a lone sign,
  // spaces, underscores, a decimal point or an exponent. Overflow is reported by direction.
  const Bad cases[] = {
      {"", empty},
      {"s", empty},
      {"ns", empty},
      {"Ms", empty},
      {"+", digit},
      {"-s", digit},
      {"5us", digit},   // "5u" seconds
      {"5µs", digit},
      {"5m", digit},
      {"1.5s", digit},
      {" 5s", digit},
      {"5 s", digit},
      {"5_000", digit},
      {"1e3", digit},
      {"5S", digit},
      {"+-5", digit},
      {"9223372036854775808", large},
      {"99999999999999999999", large},
      {"99999999999999999999x", large},  // the overflow comes before the bad digit
      {"-9223372036854775809ms", small},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = TimestampInterval::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), Error::invalid_timestamp_interval(c.cause));
    EXPECT_EQ(parsed.error().to_error().to_line(), std::string("Invalid timestamp interval: ") + c.cause);
  }
}

}  // namespace
}  // namespace radaz_ivozo::fake_json
