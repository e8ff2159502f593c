#include "lib/task_set.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace radaz_ivozo {

namespace {

std::string panic_description(std::uint64_t id, std::exception_ptr exception, bool aborted) {
  std::string task = "task " + std::to_string(id);
  if (aborted) return task + " was cancelled";
  // A carrier that returned without ending it: a fault of the carrier.
  if (!exception) return task + " panicked";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return task + " panicked with message \"" + e.what() + "\"";
  } catch (...) {
    return task + " panicked";
  }
}

}  // namespace

struct TaskSet::Shared {
  // One running coroutine and the tasks it carries (ids first_id, first_id + 1, ...).
  struct Running {
    asio::any_io_executor executor;
    // Emitted on the task's executor only: the coroutine's cancellation state is not
    // thread-safe.
    asio::cancellation_signal stop;
    bool aborted = false;
    std::uint64_t first_id = 0;
    std::vector<bool> ended;
  };

  mutable std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t last_id = 0;
  // By the id of the first task each coroutine carries.
  std::map<std::uint64_t, std::unique_ptr<Running>> running;
  // Tasks not yet ended.
  std::size_t unfinished = 0;
  std::deque<Outcome> finished;

  void finish(Running& r, std::size_t index, Outcome outcome) {
    if (r.ended[index]) return;
    r.ended[index] = true;
    --unfinished;
    finished.push_back(std::move(outcome));
    ended.notify_one();
  }

  // Registers a coroutine carrying `count` tasks: the id of its first task, and the slot
  // that stops it.
  std::pair<std::uint64_t, asio::cancellation_slot> add_running(asio::any_io_executor executor, std::size_t count);
  // The coroutine ended, with `result` for its one task when it returned one.
  void remove_running(std::uint64_t id, std::exception_ptr exception, std::optional<Result> result);

  void abort(std::uint64_t id) {
    asio::cancellation_signal* stop = nullptr;
    {
      std::lock_guard lock(mutex);
      auto it = running.find(id);
      if (it == running.end()) return;
      it->second->aborted = true;
      stop = &it->second->stop;
    }
    // We are on the task's executor, where its completion also runs: the entry stays
    // alive until we return.
    stop->emit(asio::cancellation_type::terminal);
  }
};

void TaskSet::Carried::end(std::size_t index, Result result) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->running.find(carrier_);
  if (it == shared_->running.end() || index >= it->second->ended.size()) return;
  shared_->finish(*it->second, index, std::move(result));
}

TaskSet::TaskSet() : shared_(std::make_shared<Shared>()) {}

TaskSet::~TaskSet() { abort_all(); }

std::pair<std::uint64_t, asio::cancellation_slot> TaskSet::Shared::add_running(asio::any_io_executor executor,
                                                                               std::size_t count) {
  std::lock_guard lock(mutex);
  const std::uint64_t id = last_id + 1;
  last_id += count;
  auto entry = std::make_unique<Running>();
  entry->executor = std::move(executor);
  entry->first_id = id;
  entry->ended.assign(count, false);
  asio::cancellation_slot slot = entry->stop.slot();
  running.emplace(id, std::move(entry));
  unfinished += count;
  return {id, slot};
}

void TaskSet::Shared::remove_running(std::uint64_t id, std::exception_ptr exception, std::optional<Result> result) {
  std::lock_guard lock(mutex);
  auto it = running.find(id);
  Running& r = *it->second;
  if (result && !exception) finish(r, 0, std::move(*result));
  // What the coroutine did not end itself ends as a panic, each task with its own number.
  for (std::size_t i = 0; i < r.ended.size(); ++i) {
    if (!r.ended[i]) finish(r, i, Panic{panic_description(id + i, exception, r.aborted)});
  }
  running.erase(it);
}

void TaskSet::spawn(asio::any_io_executor executor, asio::awaitable<Result> task) {
  // The task's own coroutine, with no carrier around it: a node keeps a frame less.
  auto [id, slot] = shared_->add_running(executor, 1);
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(slot, [shared = shared_, id](std::exception_ptr exception, Result result) {
                   shared->remove_running(id, exception, std::move(result));
                 }));
}

void TaskSet::spawn_carrier(asio::any_io_executor executor, std::size_t count,
                            const std::function<asio::awaitable<void>(Carried)>& make) {
  if (count == 0) return;
  auto [id, slot] = shared_->add_running(executor, count);
  asio::co_spawn(executor, make(Carried(shared_, id, count)),
                 asio::bind_cancellation_slot(slot, [shared = shared_, id](std::exception_ptr exception) {
                   shared->remove_running(id, exception, std::nullopt);
                 }));
}

std::optional<TaskSet::Outcome> TaskSet::join_next() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] { return !shared_->finished.empty() || shared_->unfinished == 0; });
  if (shared_->finished.empty()) return std::nullopt;
  Outcome outcome = std::move(shared_->finished.front());
  shared_->finished.pop_front();
  return outcome;
}

std::optional<TaskSet::Outcome> TaskSet::join_next_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait_for(lock, limit, [&] { return !shared_->finished.empty() || shared_->unfinished == 0; });
  if (shared_->finished.empty()) return std::nullopt;
  Outcome outcome = std::move(shared_->finished.front());
  shared_->finished.pop_front();
  return outcome;
}

void TaskSet::abort_all() {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [id, running] : shared_->running) {
    asio::post(running->executor, [shared = shared_, id = id] { shared->abort(id); });
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->unfinished + shared_->finished.size();
}

}  // namespace radaz_ivozo
