#pragma once

// A set of running tasks whose results are taken in the order the tasks end. Discarding the
// set stops every task still running (their results are dropped).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lib/error.hpp"

namespace radaz_ivozo {

class TaskSet {
 public:
  using Result = std::expected<void, Error>;

  // A task that did not end with its own result: an exception escaped it ("task 3 panicked
  // with message \"...\"", "task 3 panicked") or the set stopped it ("task 3 was cancelled").
  struct Panic {
    std::string description;
    friend bool operator==(const Panic&, const Panic&) = default;
  };
  using Outcome = std::variant<Result, Panic>;

  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on `executor`. Tasks are numbered from 1 in the order they are spawned.
  void spawn(asio::any_io_executor executor, asio::awaitable<Result> task);

  // Blocks the calling thread (never a worker of the tasks' runtime) until a task ends and
  // returns how it ended; nullopt once no task is left.
  std::optional<Outcome> join_next();

  // Asks every running task to stop at its next wait.
  void abort_all();

  // Tasks spawned and not yet taken by join_next.
  std::size_t size() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace radaz_ivozo
