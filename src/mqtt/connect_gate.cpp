#include "mqtt/connect_gate.hpp"

#include <algorithm>

#include <asio/error.hpp>

namespace radaz_ivozo::mqtt {

ConnectGate::ConnectGate(std::size_t limit, double per_second) : state_(std::make_shared<State>()) {
  state_->free = limit;
  if (per_second > 0)
    state_->spacing = std::chrono::round<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
}

ConnectGate::Clock::time_point ConnectGate::book_start() {
  const Clock::time_point now = Clock::now();
  if (state_->spacing == Clock::duration::zero()) return now;
  std::lock_guard lock(state_->mutex);
  const Clock::time_point start = std::max(now, state_->next_start);
  state_->next_start = start + state_->spacing;
  return start;
}

void ConnectGate::release() { state_->release(); }

std::uint64_t ConnectGate::State::next_id() {
  std::lock_guard lock(mutex);
  return ++last_id;
}

void ConnectGate::State::add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait) {
  {
    std::lock_guard lock(mutex);
    if (free == 0) {
      waits.emplace_back(id, std::move(wait));
      return;
    }
    --free;
  }
  detail::PendingWait::complete(std::move(wait), {});
}

void ConnectGate::State::withdraw(std::uint64_t id) {
  std::unique_ptr<detail::PendingWait> wait;
  {
    std::lock_guard lock(mutex);
    // Not found: the turn was given already; its holder releases it.
    wait = detail::take_wait(waits, id);
  }
  if (wait) detail::PendingWait::complete(std::move(wait), asio::error::operation_aborted);
}

void ConnectGate::State::release() {
  std::unique_ptr<detail::PendingWait> next;
  {
    std::lock_guard lock(mutex);
    if (waits.empty()) {
      ++free;
      return;
    }
    next = std::move(waits.front().second);
    waits.pop_front();
  }
  // The turn passes straight on.
  detail::PendingWait::complete(std::move(next), {});
}

}  // namespace radaz_ivozo::mqtt
