/*
 * Counts connection errors and skipped messages by cause and prints them on standard error from a
 * thread of its own. add registers a cause under the mutex and wakes the thread only for a new
 * cause. The thread prints grown counts on each wake or after a one-second timeout, and finish
 * stops it and prints what is left.
 */
#include "connection_errors.hpp"

#include <unistd.h>

#include <chrono>

#include "lib/output.hpp"

namespace radaz_ivozo::redodod {

namespace {

// A closed standard error loses the lines, nothing else.
void write_stderr(const std::string& text) { write_all(STDERR_FILENO, text); }

std::string line(const char* kind, const std::string& cause, std::uint64_t count) {
  // For example "connection error (1 time): cause", with "times" for any other count.
  return kind + (" (" + std::to_string(count)) + (count == 1 ? " time): " : " times): ") + cause + "\n";
}

}  // namespace

// The lines are written by a thread of their own: a stalled standard error must never hold
// up a worker thread and with it the nodes' traffic.
ConnectionErrorReport::ConnectionErrorReport()
    : ticker_([this](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
          // Wakes on a new cause, on stop, or after a second; after a timeout it still prints the
          // causes whose counts grew.
          wake_.wait_for(lock, stop, std::chrono::seconds(1), [this] { return fresh_; });
          if (stop.stop_requested()) return;
          fresh_ = false;
          std::string lines = take_lines();
          if (lines.empty()) continue;
          // The lock is released while writing, so add never waits on a slow standard error.
          lock.unlock();
          write_stderr(lines);
          lock.lock();
        }
      }) {}

ConnectionErrorReport::~ConnectionErrorReport() { finish(); }

void ConnectionErrorReport::add(const Error& error) { add("connection error", error.to_line()); }

void ConnectionErrorReport::add_skipped(std::size_t limit) {
  add("skipped message", "packet too large, limit " + std::to_string(limit) + " bytes");
}

void ConnectionErrorReport::add(const char* kind, std::string cause) {
  bool inserted = false;
  {
    std::lock_guard lock(mutex_);
    // The key joins the kind and the cause, so the same text under two kinds stays two lines. A
    // new key gets the next index into causes_.
    auto [it, is_new] = index_.try_emplace(kind + (": " + cause), causes_.size());
    if (is_new) causes_.push_back(Cause{kind, std::move(cause), 0, 0});
    ++causes_[it->second].count;
    inserted = is_new;
    if (inserted) fresh_ = true;
  }
  if (inserted) wake_.notify_one();
}

void ConnectionErrorReport::finish() {
  // The thread is joined before the last lines are taken, so no count is printed twice. A second
  // call finds finished_ set and prints nothing.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  std::string lines;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    lines = take_lines();
  }
  write_stderr(lines);
}

std::string ConnectionErrorReport::take_lines() {
  std::string lines;
  for (Cause& cause : causes_) {
    if (cause.count == cause.printed) continue;
    cause.printed = cause.count;
    lines += line(cause.kind, cause.text, cause.count);
  }
  return lines;
}

}  // namespace radaz_ivozo::redodod
