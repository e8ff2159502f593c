#pragma once

// What the fault-injection tests share: a schema of any size written to a throw-away
// folder, the program started against a loopback port, bounded polling, and the resident
// memory of a process.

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

#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::test_support {

using namespace std::chrono_literals;

// Group "G": nodes N0.. each with devices D0.., every entity with `metrics` random int32 metrics.
inline std::string group_schema(int nodes, int devices, int metrics) {
  std::string metric_list = "metrics = [\n";
  for (int m = 0; m < metrics; ++m)
    metric_list += "  { name = \"m" + std::to_string(m) + "\", value = { type = \"int32\", range = { min = 0, max = 1000000 } } },\n";
  metric_list += "]\n\n";
  std::string out = "group_id = \"G\"\n\n[timestamp]\ninterval = \"1\"\n\n";
  for (int n = 0; n < nodes; ++n) {
    out += "[[node_devices]]\nnode = \"N" + std::to_string(n) + "\"\n" + metric_list;
    for (int d = 0; d < devices; ++d)
      out += "[[node_devices]]\nnode = \"N" + std::to_string(n) + "\"\ndevice = \"D" + std::to_string(d) + "\"\n" +
             metric_list;
  }
  return out;
}

// `environment`: NAME=value settings added to the program's environment.
inline std::unique_ptr<ChildProcess> start_program(const std::string& schema, std::uint16_t port,
                                                                 const std::string& interval,
                                                                 const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv;
  if (!environment.empty()) {
    argv.push_back("/usr/bin/env");
    argv.insert(argv.end(), environment.begin(), environment.end());
  }
  argv.insert(argv.end(), {REDODOD_BINARY_DIR "/redodod", "--host", "127.0.0.1", "--port", std::to_string(port),
                           "--report-interval", interval, schema});
  return std::make_unique<ChildProcess>(std::move(argv));
}

// Polls `done` until it holds or the time is up.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 20ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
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
