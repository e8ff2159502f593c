#pragma once

#include <cstddef>
#include <string_view>

namespace radaz_ivozo {

// Writes one progress line and its newline to standard output in a single write, so that
// lines of different threads never interleave and each reaches a pipe or file at once.
void print_line(std::string_view line);

// Writes whole lines, each with its newline already at its end, in as few writes as keep
// every line whole: pieces of at most PIPE_BUF bytes cut at line ends (a pipe never splits
// such a write), and a longer line in a write of its own. A birth's hundred lines cost one
// system call instead of a hundred.
void print_lines(std::string_view lines);

// The length of the first write of print_lines: whole lines up to PIPE_BUF bytes, or the
// first line alone when it is longer.
std::size_t first_piece_of_lines(std::string_view lines);

}  // namespace radaz_ivozo
