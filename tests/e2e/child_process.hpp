#pragma once

// Runs the program as a child process with its standard output and error captured, so that
// tests can wait for lines, send signals and collect the exit status. Every wait is bounded;
// a child still running when the object goes away is killed by its process id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace radaz_ivozo::e2e {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // The test runner may block or ignore signals; the program must start with defaults.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    stdout_reader_ = std::thread([this, fd = out[0]] { read_all(fd, stdout_); });
    stderr_reader_ = std::thread([this, fd = err[0]] { read_all(fd, stderr_); });
  }

  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    stdout_reader_.join();
    stderr_reader_.join();
  }

  pid_t pid() const { return pid_; }
  void send(int signal) { ::kill(pid_, signal); }

  // Complete lines of standard output so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return split(stdout_);
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return stdout_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

  // Waits until `count` lines of standard output satisfy `match`; false on timeout.
  bool wait_for_lines(const std::function<bool(const std::string&)>& match, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& line : split(stdout_)) n += match(line) ? 1 : 0;
      return n >= count;
    });
  }
  bool wait_for_line(const std::string& line, std::size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for_lines([&](const std::string& l) { return l == line; }, count, timeout);
  }

  // The exit status, or -signal for a child ended by a signal; nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      result.push_back(text.substr(start, end - start));
    }
    return result;
  }

  void read_all(int fd, std::string& into) {
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        into.append(buffer, std::size_t(n));
      }
      changed_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;
  std::thread stdout_reader_, stderr_reader_;
};

}  // namespace radaz_ivozo::e2e
