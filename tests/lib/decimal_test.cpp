/*
 * Checks parse_decimal against a table of texts, each paired with either the unsigned 64-bit value
 * it must yield or the DecimalFault it must report. Each case runs under a trace that names its
 * text.
 */
#include "lib/decimal.hpp"

#include <gtest/gtest.h>

namespace radaz_ivozo {
namespace {

TEST(DecimalTest, DigitsOnlyUpTo64Bits) {
  struct Case {
    std::string_view text;
    // Holds either the value or the fault, so one equality check covers both outcomes.
    std::expected<std::uint64_t, DecimalFault> expected;
  };
  // Leading zeros do not count toward the limit. One past UINT64_MAX is too large. Signs, blanks
  // and a hex prefix are all non-digits, and an empty text has its own fault.
  const Case cases[] = {
      {"0", 0},
      {"0000000000000000000000080", 80},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::unexpected(DecimalFault::too_large)},
      {"99999999999999999999999", std::unexpected(DecimalFault::too_large)},
      // The fault in the characters wins over the size.
      {"99999999999999999999x", std::unexpected(DecimalFault::not_a_digit)},
      {"", std::unexpected(DecimalFault::empty)},
      {"-1", std::unexpected(DecimalFault::not_a_digit)},
      {"+1", std::unexpected(DecimalFault::not_a_digit)},
      {" 1", std::unexpected(DecimalFault::not_a_digit)},
      {"0x10", std::unexpected(DecimalFault::not_a_digit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.expected);
  }
}

}  // namespace
}  // namespace radaz_ivozo
