#pragma once

// What the fault-injection tests share: a schema of any size and the resident memory of a
// process.

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "schema_generator/group_schema.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::test_support {

using namespace std::chrono_literals;

// Group "G": nodes N0.. each with devices D0.., every entity with `metrics` random int32 metrics.
inline std::string group_schema(int nodes, int devices, int metrics) {
  schema_generator::GroupShape shape;
  shape.nodes = nodes;
  shape.devices = devices;
  shape.node_metrics = shape.device_metrics =
      schema_generator::metrics(metrics, R"({ type = "int32", range = { min = 0, max = 1000000 } })");
  return schema_generator::group_schema(shape);
}

// Sanitizer builds set freed memory aside (quarantine) and map shadow memory, so resident
// memory says nothing about the program's own bounds there: the figures are only printed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryMeaningful = false;
#else
inline constexpr bool kResidentMemoryMeaningful = true;
#endif

// VmRSS of a running process in KiB; nullopt once it is gone.
inline std::optional<long> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return std::nullopt;
}

// Sends SIGCONT to a process it was given when it goes out of scope, so that a process a
// test suspended never stays suspended, whatever the test's outcome.
class ResumeOnExit {
 public:
  explicit ResumeOnExit(pid_t pid) : pid_(pid) {}
  ~ResumeOnExit() { resume(); }
  ResumeOnExit(const ResumeOnExit&) = delete;
  ResumeOnExit& operator=(const ResumeOnExit&) = delete;
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace radaz_ivozo::test_support
