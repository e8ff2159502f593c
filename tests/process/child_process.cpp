/*
 * Starts a program as a child process whose standard output and error are pipes, read by
 * background threads into strings guarded by one mutex, and offers bounded waits on its output,
 * its signal handlers and its exit. The constructor forks and execs. reaped() polls waitpid
 * without blocking, records the status once and joins the readers, so out() and err() are complete
 * once it has returned true. Each wait polls through eventually() every 5 ms. The destructor kills
 * and reaps a child not yet reaped, joins the readers and closes a stalled pipe.
 */
#include "child_process.hpp"

#include "support/eventually.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <stdexcept>

extern char** environ;

namespace radaz_ivozo::test_support {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, Launch launch) {
  // Built before the fork: the child of a threaded process may only make async-signal-safe calls.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // The name keeps its '=', so "PATH=" does not match "PATHX=..." entries. An entry without '='
    // gives npos + 1 == 0, an empty name that any entry in env matches.
    std::string_view name = text.substr(0, text.find('=') + 1);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (!replaced) env.emplace_back(text);
  }
  std::vector<char*> envp;
  // These pointers point into the strings of env and argv, so neither vector is changed after
  // these loops.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Closed before the fork, so no process holds the read end and the child's writes to standard
  // output fail.
  if (launch.out == Launch::Stdout::Closed) close(out_pipe[0]);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    // The test runner may block or ignore signals; the program must start with defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // With SIGPIPE at its default, a write to a Closed standard output ends the child by that
    // signal unless the child handles it.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_DFL);
    if (launch.open_files) {
      rlimit limit{*launch.open_files, *launch.open_files};
      // Exit status 126 marks a failed limit, apart from 127 for a failed execve.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    // The pipe ends carry O_CLOEXEC and close at execve, but dup2 clears that flag on its copies,
    // so standard output and error stay open in the program.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends so that each reader sees end of file once the child and
  // anything that inherited the pipes have closed them.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (launch.out == Launch::Stdout::Captured) {
    out_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, &out_); });
  } else if (launch.out == Launch::Stdout::Stalled) {
    // Nothing reads this pipe, so the child blocks in write once the pipe buffer is full.
    stalled_fd_ = out_pipe[0];
  }
  err_reader_ = std::thread([this, fd = err_pipe[0]] { pump(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (stalled_fd_ >= 0) close(stalled_fd_);
}

std::string ChildProcess::stalled_output() {
  std::string text;
  if (stalled_fd_ < 0) return text;
  // Non-blocking, so read returns -1 once the pipe is empty instead of waiting, and the loop ends
  // there or at end of file.
  fcntl(stalled_fd_, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  ssize_t n;
  while ((n = read(stalled_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

void ChildProcess::pump(int fd, std::string* sink) {
  char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; end of file or any other error ends the reader,
    // which closes its own descriptor.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
}

void ChildProcess::send_signal(int signal) {
  if (status_) return;
  // The result of the wait is ignored: after the timeout the signal is sent anyway. Other signals,
  // such as SIGKILL or SIGSTOP, go at once.
  if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT) wait_until_catching(signal);
  kill(pid_, signal);
}

bool ChildProcess::wait_until_catching(int signal, std::chrono::milliseconds timeout) {
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  // SigCgt is a hex mask with bit signal - 1; SIGTERM (15) is bit 14, 0x4000.
  const unsigned long long bit = 1ULL << (signal - 1);
  bool catching = false;
  eventually(
      [&] {
        if (reaped()) return true;
        std::ifstream status(path);
        for (std::string line; std::getline(status, line);) {
          // substr(7) drops "SigCgt:"; stoull skips the whitespace before the hex digits.
          if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) catching = true;
        }
        return catching;
      },
      timeout, std::chrono::milliseconds(5));
  return catching;
}

bool ChildProcess::reaped() {
  if (status_) return true;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  // A child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // The readers end once the pipes close; join so that out() and err() are complete.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  eventually([&] { return reaped(); }, timeout, std::chrono::milliseconds(5));
  return status_;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  // Once the child has ended its output is complete: no use waiting longer.
  eventually([&] { return out().find(text) != std::string::npos || reaped(); }, timeout, std::chrono::milliseconds(5));
  // Checked again after the wait, so a child that ended without printing `text` gives false.
  return out().find(text) != std::string::npos;
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  eventually([&] { return err().find(text) != std::string::npos || reaped(); }, timeout, std::chrono::milliseconds(5));
  return err().find(text) != std::string::npos;
}

bool ChildProcess::wait_for_lines(const std::function<bool(const std::string&)>& match, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  // Unlike wait_for_output, this wait does not stop when the child ends; it runs until the
  // timeout.
  return eventually(
      [&] {
        std::size_t n = 0;
        for (const std::string& line : lines()) n += match(line) ? 1 : 0;
        return n >= count;
      },
      timeout, std::chrono::milliseconds(5));
}

bool ChildProcess::wait_for_line(const std::string& line, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_for_lines([&](const std::string& l) { return l == line; }, count, timeout);
}

std::vector<std::string> ChildProcess::lines() const {
  const std::string text = out();
  std::vector<std::string> result;
  std::size_t start = 0;
  // Only text ended by '\n' counts; "a\nb\nc" gives {"a", "b"}.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

std::vector<std::string> ChildProcess::lines_starting(std::string_view prefix) const {
  std::vector<std::string> matching;
  for (std::string& line : lines())
    if (line.starts_with(prefix)) matching.push_back(std::move(line));
  return matching;
}

std::size_t ChildProcess::count_lines(std::string_view prefix) const { return lines_starting(prefix).size(); }

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout, std::vector<std::string> env) {
  ChildProcess child(std::move(argv), std::move(env));
  auto status = child.wait_exit(timeout);
  // On timeout the child is killed and waited for up to 5 s more; -1 means it still was not
  // reaped.
  if (!status) {
    child.send_signal(SIGKILL);
    status = child.wait_exit(std::chrono::seconds(5));
  }
  return {status.value_or(-1), child.out(), child.err()};
}

}  // namespace radaz_ivozo::test_support
