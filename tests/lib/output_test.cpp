/*
 * Checks first_piece_of_lines, which returns the length of the leading run of whole lines that
 * fits in PIPE_BUF bytes. A line longer than that is returned alone, and text without a final
 * newline comes back whole.
 */
#include "lib/output.hpp"

#include <gtest/gtest.h>

#include <limits.h>

#include <string>

namespace radaz_ivozo {
namespace {

TEST(PrintLines, WritesWholeLinesInPiecesAPipeKeepsWhole) {
  const std::string line(99, 'x');
  const std::string short_line = line + "\n";
  std::string many;
  while (many.size() + short_line.size() <= PIPE_BUF) many += short_line;
  const std::string too_long = std::string(PIPE_BUF + 10, 'y') + "\n";
  struct Case {
    std::string lines;
    std::size_t piece;
  };
  for (const auto& [lines, piece] : {
           // Empty text gives a piece of 0.
           Case{"", 0},
           Case{short_line + short_line, 2 * short_line.size()},
           Case{many, many.size()},                              // exactly what fits
           Case{many + short_line, many.size()},                  // one line more: cut before it
           Case{too_long + short_line, too_long.size()},          // a long line goes alone
           Case{short_line + too_long, short_line.size()},
           Case{"no newline at the end", 21},
       }) {
    // The text size is printed on failure, since the texts themselves are long.
    EXPECT_EQ(first_piece_of_lines(lines), piece) << lines.size();
  }
}

}  // namespace
}  // namespace radaz_ivozo
