#include "lib/notification.hpp"

#include <algorithm>

#include <asio/error.hpp>

namespace radaz_ivozo {

Notification::Notification() : state_(std::make_shared<State>()) {}

void Notification::notify_waiters() const {
  // Taken out first: a woken handler never runs inline, but a wait registered later must
  // not be woken by this call.
  auto waits = std::move(state_->waits);
  state_->waits.clear();
  for (auto& [id, wait] : waits) detail::PendingWait::complete(std::move(wait), {});
  for (Listener* listener : state_->listeners) listener->notified();
}

void Notification::subscribe(Listener& listener) const { state_->listeners.push_back(&listener); }

void Notification::unsubscribe(Listener& listener) const { std::erase(state_->listeners, &listener); }

std::size_t Notification::waiter_count() const {
  std::size_t count = state_->waits.size();
  for (const Listener* listener : state_->listeners) count += listener->waiting();
  return count;
}

void Notification::State::add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait) {
  waits.emplace_back(id, std::move(wait));
}

void Notification::State::withdraw(std::uint64_t id) {
  // Not found: already notified; its completion is on its way and counts as notified.
  if (auto wait = detail::take_wait(waits, id)) detail::PendingWait::complete(std::move(wait), asio::error::operation_aborted);
}

}  // namespace radaz_ivozo
