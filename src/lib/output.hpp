#pragma once

#include <string_view>

namespace radaz_ivozo {

// Writes one progress line and its newline to standard output in a single write, so that
// lines of different threads never interleave and each reaches a pipe or file at once.
void print_line(std::string_view line);

}  // namespace radaz_ivozo
