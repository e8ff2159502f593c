#pragma once

// The one way a test runs the built program: its options, the environment it adds, how the
// host treats it (Launch), and the child's lines through ChildProcess, whose every wait is
// bounded. ProgramTest gives a test its own folder for the schemas it writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::test_support {

inline const std::string kProgramPath = REDODOD_BINARY_DIR "/redodod";
// The other executable, redodod-observe, started the same way (start_observer).
inline const std::string kObserverPath = REDODOD_BINARY_DIR "/redodod-observe";

// The options of a run against a broker on 127.0.0.1:`port` that reports every `interval`,
// followed by `more` (other options, the schema).
inline std::vector<std::string> against(std::uint16_t port, std::string interval, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--host", "127.0.0.1", "--port", std::to_string(port), "--report-interval",
                                std::move(interval)};
  args.insert(args.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return args;
}

// `args` are the program's options and operands; `env` entries ("NAME=value") add to or
// replace this process's environment.
inline std::unique_ptr<ChildProcess> start_program(std::vector<std::string> args, std::vector<std::string> env = {},
                                                   Launch launch = {}) {
  args.insert(args.begin(), kProgramPath);
  return std::make_unique<ChildProcess>(std::move(args), std::move(env), launch);
}

inline std::unique_ptr<ChildProcess> start_observer(std::vector<std::string> args) {
  args.insert(args.begin(), kObserverPath);
  return std::make_unique<ChildProcess>(std::move(args));
}

// Runs the program to its end (bounded) for its status and output.
inline RunResult run_program(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                             std::vector<std::string> env = {}) {
  args.insert(args.begin(), kProgramPath);
  return run(std::move(args), timeout, std::move(env));
}

class ProgramTest : public ::testing::Test {
 protected:
  // Writes `text` to a new file of the test's folder and returns its path.
  std::string schema_file(std::string_view text) {
    return dir_.write("schema" + std::to_string(++files_) + ".toml", text);
  }

  TempDir dir_{"redodod-test"};

 private:
  int files_ = 0;
};

}  // namespace radaz_ivozo::test_support
