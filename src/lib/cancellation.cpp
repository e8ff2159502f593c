#include "lib/cancellation.hpp"

#include <algorithm>

#include <asio/error.hpp>

namespace radaz_ivozo {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the lock: cancel() sets the flag under it too, so a child is either
    // seen by cancel() or created cancelled.
    if (state_->cancelled.load()) {
      child->cancelled.store(true);
    } else {
      auto& children = state_->children;
      // Tasks come and go; drop the nodes of ended ones before the list grows.
      if (children.size() == children.capacity()) {
        std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
      }
      children.push_back(child);
    }
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::State::cancel() {
  decltype(waits) woken;
  decltype(children) descendants;
  {
    std::lock_guard lock(mutex);
    if (cancelled.load()) return;
    cancelled.store(true, std::memory_order_release);
    woken = std::move(waits);
    waits.clear();
    descendants = std::move(children);
    children.clear();
  }
  for (auto& [id, wait] : woken) detail::PendingWait::complete(std::move(wait), {});
  for (auto& child : descendants) {
    if (auto c = child.lock()) c->cancel();
  }
}

void CancellationToken::State::add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait) {
  {
    std::lock_guard lock(mutex);
    if (!cancelled.load()) {
      waits.emplace_back(id, std::move(wait));
      return;
    }
  }
  detail::PendingWait::complete(std::move(wait), {});
}

void CancellationToken::State::withdraw(std::uint64_t id) {
  std::unique_ptr<detail::PendingWait> wait;
  {
    std::lock_guard lock(mutex);
    // Not found: cancel() took it first; its completion is on its way and counts.
    wait = detail::take_wait(waits, id);
  }
  if (wait) detail::PendingWait::complete(std::move(wait), asio::error::operation_aborted);
}

}  // namespace radaz_ivozo
