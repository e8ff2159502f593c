#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <variant>

#include "cli.hpp"
#include "runtime.hpp"
#include "supervisor.hpp"

namespace {

// Thousands of simulated edge nodes need one socket each.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace radaz_ivozo;
  raise_open_file_limit();
  auto runtime = Runtime::start();
  if (!runtime) {
    write_stderr("Failed building the Runtime: " + runtime.error() + "\n");
    return 101;
  }
  auto parsed = parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<ExitNow>(&parsed)) {
    (*runtime)->shutdown();
    return exit->status;
  }
  auto result = supervise(**runtime, std::get<Args>(parsed));
  (*runtime)->shutdown();
  if (!result) {
    write_stderr("Error: " + result.error().report() + "\n");
    return 1;
  }
  return 0;
}
