#pragma once

// A set of running tasks whose results are taken in the order the tasks end. Discarding the
// set stops every task still running (their results are dropped).
//
// A task is either a coroutine of its own (spawn) or one of several tasks that a single
// coroutine carries side by side and ends one by one (spawn_carrier): an edge node's engine
// carries its connection and the report of each of its entities, yet each still ends with
// its own result.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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

  struct Shared;

  // The tasks one carrier coroutine runs: it reports each task's result as that task ends.
  class Carried {
   public:
    std::size_t size() const { return count_; }
    // Task `index` (0-based) ended with `result`. Once per task, on the carrier's executor;
    // a second report of the same task is ignored.
    void end(std::size_t index, Result result) const;

   private:
    friend class TaskSet;
    Carried(std::shared_ptr<Shared> shared, std::uint64_t carrier, std::size_t count)
        : shared_(std::move(shared)), carrier_(carrier), count_(count) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t carrier_;
    std::size_t count_;
  };

  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on `executor`. Tasks are numbered from 1 in the order they are spawned.
  void spawn(asio::any_io_executor executor, asio::awaitable<Result> task);

  // Starts the coroutine that `make` returns for `count` tasks, numbered after the tasks
  // spawned before (a carrier of three after task 1 runs tasks 2, 3 and 4). The tasks it has
  // not ended when it returns or throws, or when the set stops it, end as a panic would.
  void spawn_carrier(asio::any_io_executor executor, std::size_t count,
                     const std::function<asio::awaitable<void>(Carried)>& make);

  // Blocks the calling thread (never a worker of the tasks' runtime) until a task ends and
  // returns how it ended; nullopt once no task is left.
  std::optional<Outcome> join_next();
  // The same, waiting at most `limit`: nullopt also when no task ended in that time.
  std::optional<Outcome> join_next_for(std::chrono::nanoseconds limit);

  // Asks every running task to stop at its next wait.
  void abort_all();

  // Tasks spawned and not yet taken by join_next.
  std::size_t size() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace radaz_ivozo
