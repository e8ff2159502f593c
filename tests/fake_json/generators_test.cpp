/*
 * Exercises the random generators of the schema types: number schemas built as a fixed value or an
 * optional min/max range, bool schemas that are fixed or fair, and string schemas that are fixed,
 * sampled from a list, or random over a charset with a length drawn from a number schema. Small
 * helpers build schemas and gather draws into ordered sets, so most checks compare the distinct
 * values seen with what the range allows. String draws come back from rand_value as an
 * expected-style result that carries an Error when there is nothing to pick from. append_value
 * writes the same kind of value into an existing buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "fake_json/schema.hpp"

namespace radaz_ivozo::fake_json {
namespace {

// Draw count for the exhaustive and statistical checks. With it, missing any one of the 256 values
// of an 8-bit range is vanishingly unlikely, and kDraws / 50 = 2000 serves as the tolerance on
// counts.
constexpr int kDraws = 100000;
// Characters a random string may contain when no charset is given, checked with find_first_not_of.
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Wraps a value in the Fixed alternative, whose draws should all return that value.
template <class T>
NumberSchema<T> fixed(T value) {
  return {typename NumberSchema<T>::Fixed{value}};
}

// Builds a range schema. An absent bound stands for the type's own limit, as the full-range cases
// below check: a uint8 range with both bounds absent yields 0..255.
template <class T>
NumberSchema<T> range(std::optional<T> min, std::optional<T> max) {
  return {NumberRangeSchema<T>{min, max}};
}

// Collects the distinct results of n draws. The set keeps them ordered, so begin and rbegin give
// the smallest and largest value seen.
template <class T>
std::set<T> draws(const NumberSchema<T>& schema, int n) {
  std::set<T> seen;
  for (int i = 0; i < n; ++i) seen.insert(schema.rand_value());
  return seen;
}

template <class T>
void expect_constant(T value) {
  // Unary plus promotes int8 and uint8 to int, so the trace prints a number rather than a
  // character.
  SCOPED_TRACE(testing::Message() << +value);
  EXPECT_EQ(draws(fixed(value), 20), std::set<T>{value});
  // A range whose min equals its max must behave exactly like a fixed value.
  EXPECT_EQ(draws(range<T>(value, value), 20), std::set<T>{value});
}

TEST(NumberGeneratorTest, FixedAndSinglePointRangesRepeat) {
  expect_constant<std::int8_t>(-128);
  expect_constant<std::int16_t>(-300);
  expect_constant<std::int32_t>(7);
  // At the type's extremes a one-point range still yields exactly that value.
  expect_constant<std::int64_t>(std::numeric_limits<std::int64_t>::min());
  expect_constant<std::uint8_t>(255);
  expect_constant<std::uint16_t>(65535);
  expect_constant<std::uint32_t>(4000000000u);
  expect_constant<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
  expect_constant<float>(1.5f);
  expect_constant<double>(-0.25);
}

template <class T>
void expect_every_value(std::optional<T> min, std::optional<T> max, T lo, T hi) {
  SCOPED_TRACE(testing::Message() << +lo << " .. " << +hi);
  const std::set<T> seen = draws(range<T>(min, max), kDraws);
  // The set holds hi - lo + 1 distinct values, and its first and last elements are lo and hi, so
  // every integer in between was drawn. For example, 65530..65535 needs 6, and for int8 the
  // difference is computed in int: 127 - (-128) + 1 = 256.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(hi - lo) + 1);
  EXPECT_EQ(*seen.begin(), lo);
  EXPECT_EQ(*seen.rbegin(), hi);
}

TEST(NumberGeneratorTest, IntegerRangesIncludeBothBounds) {
  expect_every_value<std::int32_t>(0, 1, 0, 1);
  expect_every_value<std::int64_t>(-3, 3, -3, 3);
  expect_every_value<std::uint16_t>(65530, std::nullopt, 65530, 65535);
  expect_every_value<std::uint8_t>(std::nullopt, std::nullopt, 0, 255);
  expect_every_value<std::int8_t>(std::nullopt, std::nullopt, -128, 127);
  // An absent min means the type's smallest value, so the draws run from -32768 to -32760.
  expect_every_value<std::int16_t>(std::nullopt, -32760, -32768, -32760);
}

// A full 64-bit range cannot be counted as max - min + 1 without wrapping. The test therefore only
// asks that both halves appear, judged by the top bit of the unsigned draws and the sign of the
// signed ones. Over 200 fair draws, missing one half has probability 2^-199.
TEST(NumberGeneratorTest, WholeSixtyFourBitRangesReachBothHalves) {
  bool high = false, low = false, negative = false, positive = false;
  const auto u = range<std::uint64_t>(std::nullopt, std::nullopt);
  const auto s = range<std::int64_t>(std::nullopt, std::nullopt);
  for (int i = 0; i < 200; ++i) {
    (u.rand_value() >> 63 ? high : low) = true;
    (s.rand_value() < 0 ? negative : positive) = true;
  }
  EXPECT_TRUE(high && low && negative && positive);
}

TEST(NumberGeneratorTest, FloatingRangesStayInside) {
  const auto unit = range<double>(0.0, 1.0);
  double lowest = 1, highest = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double v = unit.rand_value();
    ASSERT_GE(v, 0.0);
    ASSERT_LE(v, 1.0);
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  // Coming within 0.001 of both ends shows that the draws spread over the whole closed interval.
  EXPECT_LT(lowest, 0.001);
  EXPECT_GT(highest, 0.999);

  const auto temperature = range<float>(20.0f, 80.0f);
  for (int i = 0; i < 10000; ++i) {
    const float v = temperature.rand_value();
    ASSERT_GE(v, 20.0f);
    ASSERT_LE(v, 80.0f);
  }
  // With only a max given, the range runs down to the lowest finite double.
  const auto negative = range<double>(std::nullopt, -1e300);
  for (int i = 0; i < 1000; ++i) {
    const double v = negative.rand_value();
    ASSERT_GE(v, std::numeric_limits<double>::lowest());
    ASSERT_LE(v, -1e300);
  }
}

// Inverted ranges and NaN bounds are not rejected here: each of these draws returns the min bound,
// so a NaN min yields NaN.
TEST(NumberGeneratorTest, RangesTheLoaderRefusesStillYieldValues) {
  EXPECT_EQ(range<std::int32_t>(5, 1).rand_value(), 5);
  EXPECT_EQ(range<std::uint64_t>(9, 2).rand_value(), 9u);
  EXPECT_EQ(range<double>(2.0, -2.0).rand_value(), 2.0);
  EXPECT_EQ(range<double>(1.0, std::nan("")).rand_value(), 1.0);
  EXPECT_TRUE(std::isnan(range<float>(std::nanf(""), 1.0f).rand_value()));
  // Both bounds absent: wider than the largest float, drawn at half scale, still finite.
  bool negative = false, positive = false;
  const auto any = range<float>(std::nullopt, std::nullopt);
  for (int i = 0; i < 200; ++i) {
    const float v = any.rand_value();
    ASSERT_TRUE(std::isfinite(v));
    (v < 0 ? negative : positive) = true;
  }
  EXPECT_TRUE(negative && positive);
}

// A BoolSchema holding a value always returns it, while a default one draws true and false evenly.
TEST(BoolGeneratorTest, FixedOrFair) {
  for (bool value : {false, true}) {
    const BoolSchema schema{value};
    for (int i = 0; i < 100; ++i) ASSERT_EQ(schema.rand_value(), value);
  }
  const BoolSchema fair{};
  int heads = 0;
  for (int i = 0; i < kDraws; ++i) heads += fair.rand_value() ? 1 : 0;
  // sigma = 158: a deviation of 2000 is beyond twelve sigmas.
  EXPECT_NEAR(heads, kDraws / 2, kDraws / 50);
}

// Builds the Random alternative. An absent charset means alphanumeric, and the length is itself a
// draw from the given number schema.
StringSchema random_string(std::optional<std::string> charset, NumberSchema<std::uint64_t> length) {
  return {StringSchema::Random{std::move(charset), length}};
}

// Unwraps a string draw. On an error it records a test failure and returns an empty string, so
// callers can compare values directly.
std::string value_of(const StringSchema& schema) {
  auto value = schema.rand_value();
  EXPECT_TRUE(value.has_value());
  return value.value_or("");
}

TEST(StringGeneratorTest, FixedAndSamples) {
  EXPECT_EQ(value_of({StringSchema::Fixed{"degC"}}), "degC");
  EXPECT_EQ(value_of({StringSchema::Samples{{"only"}}}), "only");

  const StringSchema state{StringSchema::Samples{{"on", "off", "fault"}}};
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) seen.insert(value_of(state));
  EXPECT_EQ(seen, (std::set<std::string>{"on", "off", "fault"}));

  // Samples with no entries make every draw fail with empty_string_sample instead of producing a
  // value. The loop repeats to show the failure does not change between draws.
  const StringSchema empty{StringSchema::Samples{}};
  for (int i = 0; i < 3; ++i) {
    auto value = empty.rand_value();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), Error::empty_string_sample());
    EXPECT_STREQ(value.error().message(), "String samples empty");
  }
}

TEST(StringGeneratorTest, RandomWithoutCharsetIsAlphanumeric) {
  const auto ten = random_string(std::nullopt, fixed<std::uint64_t>(10));
  const std::string a = value_of(ten);
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a.find_first_not_of(kAlphanumeric), std::string::npos) << a;
  // Two independent 10-character alphanumeric draws match with probability 62^-10, so the
  // inequality checks that output varies.
  EXPECT_NE(a, value_of(ten));
  EXPECT_EQ(value_of(random_string(std::nullopt, fixed<std::uint64_t>(0))), "");

  std::set<std::size_t> lengths;
  // Both length bounds are inclusive, so exactly the lengths 2, 3 and 4 must appear.
  const auto varying = random_string(std::nullopt, range<std::uint64_t>(2, 4));
  for (int i = 0; i < 300; ++i) lengths.insert(value_of(varying).size());
  EXPECT_EQ(lengths, (std::set<std::size_t>{2, 3, 4}));
}

// Each charset byte counts as one character and is written in UTF-8. Bytes 0x80 and above
// therefore take two bytes in the output, and the requested length counts characters, not bytes.
TEST(StringGeneratorTest, CharsetBytesBecomeCodePoints) {
  struct Case {
    const char* charset;
    std::uint64_t length;
    std::set<std::string> characters;  // each UTF-8 encoded
  };
  const Case cases[] = {
      {"ab", 50, {"a", "b"}},
      {"x", 5, {"x"}},
      // "é" is C3 A9 in UTF-8: its two bytes become U+00C3 and U+00A9.
      {"\xC3\xA9", 50, {"\xC3\x83", "\xC2\xA9"}},
      {"a\xC3\xA9", 80, {"a", "\xC3\x83", "\xC2\xA9"}},
      {"\xFF", 3, {"\xC3\xBF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    const std::string text = value_of(random_string(c.charset, fixed(c.length)));
    std::set<std::string> seen;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
      // Every code point up to U+00FF takes one byte below 0x80 and two bytes otherwise, so this
      // walk splits the output into characters.
      const std::size_t width = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 2;
      seen.insert(text.substr(i, width));
      i += width;
    }
    // For "\xFF" with length 3, the text is 6 bytes but 3 characters.
    EXPECT_EQ(count, c.length);
    EXPECT_EQ(seen, c.characters);
  }
}

TEST(StringGeneratorTest, LargeCharsetsArePickedWithoutBias) {
  // 40000 bytes: 25536 'a' then 14464 'b'. An unbiased pick gives 'a' 63.8% of the time; a
  // 16-bit draw reduced by modulo would favour the first 25536 positions (77.9%). Beyond
  // 65536 bytes (here 50000 'a' then 50000 'b') every position must stay reachable: 16-bit
  // draws would give 'a' 76%.
  for (std::size_t size : {std::size_t{40000}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::size_t favoured = size == 40000 ? 25536 : 50000;
    const std::string charset = std::string(favoured, 'a') + std::string(size - favoured, 'b');
    const std::string text = value_of(random_string(charset, fixed<std::uint64_t>(kDraws)));
    const auto as = std::count(text.begin(), text.end(), 'a');
    // For the first case: 100000 * 25536 / 40000 = 63840 expected 'a' characters.
    const double expected = kDraws * static_cast<double>(favoured) / static_cast<double>(size);
    EXPECT_NEAR(static_cast<double>(as), expected, kDraws / 50);  // sigma <= 158
  }
}

// append_value must keep the existing content and, when there is spare capacity, grow the string
// in place.
TEST(StringGeneratorTest, AppendKeepsTheBufferAndItsContent) {
  const StringSchema schemas[] = {
      {StringSchema::Fixed{"abc"}},
      {StringSchema::Samples{{"x", "y"}}},
      random_string(std::nullopt, fixed<std::uint64_t>(16)),
      random_string("\xC3\xA9z", fixed<std::uint64_t>(16)),
  };
  for (const StringSchema& schema : schemas) {
    std::string out = "prefix";
    out.reserve(100);
    // The pointer is taken before the append so it can be compared afterwards, within the 100
    // reserved bytes.
    const char* data = out.data();
    ASSERT_TRUE(schema.append_value(out).has_value());
    EXPECT_EQ(out.substr(0, 6), "prefix");
    EXPECT_GT(out.size(), 6u);
    EXPECT_EQ(out.data(), data) << "reallocated although the capacity was there";
  }
}

// An empty charset cannot supply a character, so a nonzero length fails with the same error as
// empty samples. Length 0 needs no character and succeeds with an empty string.
TEST(StringGeneratorTest, EmptyCharsetFailsLikeEmptySamples) {
  const auto schema = random_string("", fixed<std::uint64_t>(3));
  auto value = schema.rand_value();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), Error::empty_string_sample());
  EXPECT_EQ(value_of(random_string("", fixed<std::uint64_t>(0))), "");
}

}  // namespace
}  // namespace radaz_ivozo::fake_json
