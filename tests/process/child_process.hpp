#pragma once

// Runs a program as a child process for end-to-end tests: standard output and error are
// collected in the background, every wait is bounded, and the child is killed by its PID
// when the handle goes away.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace radaz_ivozo::test_support {

// How a child is started, for tests of a hostile host: what its standard output is, and
// how many file descriptors it may open.
struct Launch {
  enum class Stdout {
    Captured,  // read as it comes (out(), lines(), ...)
    Closed,    // a pipe whose reader has gone away, as with `| head` after its lines
    Stalled,   // a pipe that nobody reads until stalled_output()
  };
  Stdout out = Stdout::Captured;
  // Soft and hard limit of open files (RLIMIT_NOFILE), as `ulimit -n` sets them.
  std::optional<unsigned> open_files;
};

class ChildProcess {
 public:
  // argv[0] is the program path; the child gets its own process group and this process's
  // environment with `env` ("NAME=value" entries) added or replacing.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, Launch launch = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGINT, SIGTERM, SIGHUP and SIGQUIT go only once the child handles them (as /proc shows),
  // for at most 10 s: the program installs its handlers after its nodes have started, and
  // may print before that, so a signal sent on a line could end it by the default action.
  void send_signal(int signal);
  // Waits until the child has a handler installed for `signal`; false on timeout or when the
  // child ended first.
  bool wait_until_catching(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The exit status, or 128 + signal number when a signal ended it; nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until standard output holds `text`; false on timeout or when the child ended first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // The same for standard error.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `count` complete lines of standard output satisfy `match`; false on timeout.
  bool wait_for_lines(const std::function<bool(const std::string&)>& match, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool wait_for_line(const std::string& line, std::size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Complete lines of standard output so far; those that start with `prefix`, and how many.
  std::vector<std::string> lines() const;
  std::vector<std::string> lines_starting(std::string_view prefix) const;
  std::size_t count_lines(std::string_view prefix) const;
  std::string out() const;
  std::string err() const;
  // With a stalled standard output: what the pipe holds, read without waiting.
  std::string stalled_output();

 private:
  void pump(int fd, std::string* sink);
  // Whether the child has ended; collects its status and the rest of its output if so.
  bool reaped();

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
  int stalled_fd_ = -1;
};

// Runs to completion (bounded by `timeout`, after which the child is killed) and returns
// status, standard output and standard error.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(10),
              std::vector<std::string> env = {});

}  // namespace radaz_ivozo::test_support
