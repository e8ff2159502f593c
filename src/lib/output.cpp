#include "lib/output.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace radaz_ivozo {

namespace {

void write_all(const char* buffer, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, buffer, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed standard output must not stop the simulation
    }
    buffer += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::size_t first_piece_of_lines(std::string_view lines) {
  std::size_t piece = 0;
  while (piece < lines.size()) {
    std::size_t end = lines.find('\n', piece);
    end = end == std::string_view::npos ? lines.size() : end + 1;
    if (piece != 0 && end > PIPE_BUF) break;
    piece = end;
  }
  return piece;
}

void print_lines(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t piece = first_piece_of_lines(lines);
    write_all(lines.data(), piece);
    lines.remove_prefix(piece);
  }
}

void print_line(std::string_view line) {
  // Small lines are assembled on the stack; the rare long one takes one allocation.
  char stack[512];
  std::string heap;
  char* buffer = stack;
  if (line.size() + 1 > sizeof stack) {
    heap.resize(line.size() + 1);
    buffer = heap.data();
  }
  std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\n';
  write_all(buffer, line.size() + 1);
}

}  // namespace radaz_ivozo
