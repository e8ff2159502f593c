#include "lib/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace radaz_ivozo {
namespace {

TEST(Utf8, FindsTheFirstFaultWithItsOffsetAndLength) {
  struct Case {
    std::string text;
    std::optional<Utf8Fault> fault;
  } cases[] = {
      {"", std::nullopt},
      {"spBv1.0/G/NCMD/N", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},  // é, €, U+1F600
      {std::string("a\0b", 3), std::nullopt},                       // U+0000 is UTF-8
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", std::nullopt},   // around the surrogates; U+10FFFF
      {"ab\xFF", Utf8Fault{2, 1}},                                  // never a lead byte
      {"\x80", Utf8Fault{0, 1}},                                    // a continuation alone
      {"\xC0\x80", Utf8Fault{0, 1}},                                // overlong NUL
      {"\xE0\x80\xAF", Utf8Fault{0, 1}},                            // overlong '/'
      {"\xF0\x8F\xBF\xBF", Utf8Fault{0, 1}},                        // overlong U+FFFF
      {"\xED\xA0\x80", Utf8Fault{0, 1}},                            // surrogate U+D800
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1}},                        // beyond U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Fault{0, 1}},
      {"x\xC3\x28", Utf8Fault{1, 1}},                               // second byte not a continuation
      {"\xE2\x82x", Utf8Fault{0, 2}},                               // third byte not a continuation
      {"\xF0\x9F\x98x", Utf8Fault{0, 3}},
      {"\xE2\x82", Utf8Fault{0, 0}},                                // ends inside a sequence
      {"ok\xF0\x9F\x98", Utf8Fault{2, 0}},
      {"\xC3", Utf8Fault{0, 0}},
      // Past a long ASCII run, read a word at a time, the offset still counts every byte.
      {std::string(21, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\xFE", Utf8Fault{32, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto fault = find_utf8_fault(c.text);
    EXPECT_EQ(fault.has_value(), c.fault.has_value());
    if (fault && c.fault) {
      EXPECT_EQ(fault->offset, c.fault->offset);
      EXPECT_EQ(fault->length, c.fault->length);
    }
    EXPECT_EQ(is_valid_utf8(c.text), !c.fault.has_value());
  }
}

TEST(Utf8, DescribesAFaultInTheUsualWording) {
  EXPECT_EQ(describe(Utf8Fault{10, 1}), "invalid utf-8 sequence of 1 bytes from index 10");
  EXPECT_EQ(describe(Utf8Fault{15, 3}), "invalid utf-8 sequence of 3 bytes from index 15");
  EXPECT_EQ(describe(Utf8Fault{15, 0}), "incomplete utf-8 byte sequence from index 15");
}

}  // namespace
}  // namespace radaz_ivozo
