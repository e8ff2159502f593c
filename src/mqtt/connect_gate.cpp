#include "mqtt/connect_gate.hpp"

#include <algorithm>

#include <asio/error.hpp>

namespace radaz_ivozo::mqtt {

ConnectGate::ConnectGate(std::size_t limit, double per_second) : state_(std::make_shared<State>()) {
  state_->free = limit;
  if (per_second > 0) {
    // A spacing the clock cannot count (1e-320 per second is 1e320 seconds) is "never".
    using Seconds = std::chrono::duration<double>;
    const Seconds spacing(1.0 / per_second);
    state_->spacing = spacing >= std::chrono::duration_cast<Seconds>(Clock::duration::max())
                          ? Clock::duration::max()
                          : std::chrono::round<Clock::duration>(spacing);
  }
}

ConnectGate::Clock::time_point ConnectGate::book_start() {
  const Clock::time_point now = Clock::now();
  if (state_->spacing == Clock::duration::zero()) return now;
  std::lock_guard lock(state_->mutex);
  const Clock::time_point start = std::max(now, state_->next_start);
  // Saturated: a fleet booked far ahead must never wrap round into the past and start at once.
  state_->next_start =
      start > Clock::time_point::max() - state_->spacing ? Clock::time_point::max() : start + state_->spacing;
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
