/*
 * Checks how an Error carrying a chain of causes is rendered. to_line joins every message with ":
 * " on one line. report puts the top message first, then "Caused by:", then a single cause
 * indented four spaces or several causes numbered from 0. The second test builds a chain long
 * enough for two-digit numbers.
 */
#include "lib/error.hpp"

#include <gtest/gtest.h>

namespace radaz_ivozo {
namespace {

// One table row: a trace label, the error, and its expected one-line and report renderings.
struct Case {
  const char* name;
  Error error;
  const char* line;
  const char* report;
};

TEST(ErrorTest, RendersOneLineAndReport) {
  // The later lines of a multi-line cause are indented to the text column of its numbered entry. A
  // lone multi-line cause has every line indented four spaces.
  const Case cases[] = {
      {"no cause", Error("wait signal error"), "wait signal error", "wait signal error"},
      {"one cause", Error("build death payload error", Error("generate fake value error")),
       "build death payload error: generate fake value error",
       "build death payload error\n\nCaused by:\n    generate fake value error"},
      {"two causes",
       Error("parse schema from file error",
             Error("read schema file error", Error("No such file or directory (os error 2)"))),
       "parse schema from file error: read schema file error: No such file or directory (os error 2)",
       "parse schema from file error\n\nCaused by:\n"
       "    0: read schema file error\n"
       "    1: No such file or directory (os error 2)"},
      {"multi-line cause among several",
       Error("parse schema from file error",
             Error("parse toml error", Error("TOML parse error at line 1, column 1\n  |\n1 | x\n  | ^\nmissing field `group_id`"))),
       "parse schema from file error: parse toml error: TOML parse error at line 1, column 1\n  |\n1 | x\n  | ^\nmissing field `group_id`",
       "parse schema from file error\n\nCaused by:\n"
       "    0: parse toml error\n"
       "    1: TOML parse error at line 1, column 1\n"
       "         |\n"
       "       1 | x\n"
       "         | ^\n"
       "       missing field `group_id`"},
      {"multi-line single cause", Error("outer", Error("first\nsecond")), "outer: first\nsecond",
       "outer\n\nCaused by:\n    first\n    second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_line(), c.line);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorTest, CauseNumbersAreRightAlignedInFiveColumns) {
  Error chain("e11");
  // Wraps from the inside out, so the chain reads e0 down to e11 and top has twelve causes.
  for (int i = 10; i >= 0; --i) chain = Error("e" + std::to_string(i), chain);
  Error top("top", chain);
  std::string report = top.report();
  // Numbers are right-aligned in five columns before ": ", so 0 gets four leading spaces and 11
  // gets three.
  EXPECT_NE(report.find("\n    0: e0\n"), std::string::npos);
  EXPECT_NE(report.find("\n   11: e11"), std::string::npos);
}

}  // namespace
}  // namespace radaz_ivozo
