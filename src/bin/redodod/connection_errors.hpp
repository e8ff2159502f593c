#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/error.hpp"

namespace radaz_ivozo::redodod {

// The connection errors of every node, and the incoming messages they skipped, told on
// standard error as they happen, one line per distinct cause with its count: ten thousand
// nodes with a wrong password print a few lines, not ten thousand. A cause seen for the first
// time is printed at once; grown counts at most once a second, and what is left when the
// report finishes.
//
//   connection error (1 time): connection refused by server: BadUserNamePassword
//   connection error (9999 times): connection refused by server: BadUserNamePassword
//   skipped message (10000 times): packet too large, limit 1048576 bytes
class ConnectionErrorReport {
 public:
  ConnectionErrorReport();
  ~ConnectionErrorReport();  // finishes
  ConnectionErrorReport(const ConnectionErrorReport&) = delete;
  ConnectionErrorReport& operator=(const ConnectionErrorReport&) = delete;

  // From any thread.
  void add(const Error& error);
  // A message skipped for its size; the cause leaves out what differs from node to node (the
  // topic, the size), so that a fleet's skips share one line.
  void add_skipped(std::size_t limit);
  // Prints the counts not printed yet; later errors are only counted. Idempotent.
  void finish();

 private:
  void add(const char* kind, std::string cause);

  struct Cause {
    const char* kind;
    std::string text;
    std::uint64_t count = 0;
    std::uint64_t printed = 0;
  };
  // Lines of the causes whose count grew since they were last printed; marks them printed.
  std::string take_lines();

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Cause> causes_;  // in the order first seen
  std::unordered_map<std::string, std::size_t> index_;
  bool fresh_ = false;  // a cause seen for the first time waits to be printed
  bool finished_ = false;
  std::jthread ticker_;
};

}  // namespace radaz_ivozo::redodod
