#include "lib/task_set.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace radaz_ivozo {

namespace {

std::string panic_description(std::uint64_t id, std::exception_ptr exception, bool aborted) {
  std::string task = "task " + std::to_string(id);
  if (aborted) return task + " was cancelled";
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
  struct Running {
    asio::any_io_executor executor;
    // Emitted on the task's executor only: the coroutine's cancellation state is not
    // thread-safe.
    asio::cancellation_signal stop;
    bool aborted = false;
  };

  mutable std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, std::unique_ptr<Running>> running;
  std::deque<Outcome> finished;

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

TaskSet::TaskSet() : shared_(std::make_shared<Shared>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::any_io_executor executor, asio::awaitable<Result> task) {
  std::uint64_t id;
  asio::cancellation_slot slot;
  {
    std::lock_guard lock(shared_->mutex);
    id = ++shared_->last_id;
    auto running = std::make_unique<Shared::Running>();
    running->executor = executor;
    slot = running->stop.slot();
    shared_->running.emplace(id, std::move(running));
  }
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(
                     slot, [shared = shared_, id](std::exception_ptr exception, Result result) {
                       std::lock_guard lock(shared->mutex);
                       auto it = shared->running.find(id);
                       bool aborted = it->second->aborted;
                       shared->running.erase(it);
                       if (exception) {
                         shared->finished.emplace_back(Panic{panic_description(id, exception, aborted)});
                       } else {
                         shared->finished.emplace_back(std::move(result));
                       }
                       shared->ended.notify_one();
                     }));
}

std::optional<TaskSet::Outcome> TaskSet::join_next() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] { return !shared_->finished.empty() || shared_->running.empty(); });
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
  return shared_->running.size() + shared_->finished.size();
}

}  // namespace radaz_ivozo
