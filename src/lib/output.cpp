#include "lib/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace radaz_ivozo {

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
  std::size_t left = line.size() + 1;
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

}  // namespace radaz_ivozo
