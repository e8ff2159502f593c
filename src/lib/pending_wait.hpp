#pragma once

// The plumbing of CancellationToken's waits: a waiting completion handler with
// its type erased, completed on its own executor, and withdrawable through its cancellation
// slot.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

namespace radaz_ivozo::detail {

class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Hands the handler to its executor, never runs it inline. Consumes the wait.
  static void complete(std::unique_ptr<PendingWait> wait, std::error_code ec) {
    PendingWait* raw = wait.release();
    raw->post(std::unique_ptr<PendingWait>(raw), ec);
  }

 protected:
  virtual void post(std::unique_ptr<PendingWait> self, std::error_code ec) = 0;
};

template <typename Handler>
class PendingWaitFor final : public PendingWait {
 public:
  explicit PendingWaitFor(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)) {}

 private:
  void post(std::unique_ptr<PendingWait> self, std::error_code ec) override {
    auto work = work_;
    asio::post(work, [self = std::move(self), ec]() mutable {
      auto* me = static_cast<PendingWaitFor*>(self.get());
      Handler handler = std::move(me->handler_);
      self.reset();
      // The withdrawal hook must not outlive the wait; clearing it here, on the handler's
      // executor, keeps slot and hook on the same thread.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// Installed in a waiter's cancellation slot: asks `Owner` to withdraw wait `id`. Holds the
// owner weakly: a wait that outlives its owner is simply destroyed with it.
template <typename Owner>
struct WithdrawWait {
  std::weak_ptr<Owner> owner;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto o = owner.lock()) o->withdraw(id);
  }
};

// Takes wait `id` out of `waits` (pairs of id and wait); null when it is not there: it was
// completed first, and that completion stands.
template <typename Waits>
std::unique_ptr<PendingWait> take_wait(Waits& waits, std::uint64_t id) {
  auto it = std::find_if(waits.begin(), waits.end(), [id](const auto& w) { return w.first == id; });
  if (it == waits.end()) return nullptr;
  std::unique_ptr<PendingWait> wait = std::move(it->second);
  waits.erase(it);
  return wait;
}

// Registers `handler` with `owner` (which has next_id(), add(id, wait) and withdraw(id)).
template <typename Owner, typename Handler>
void register_wait(const std::shared_ptr<Owner>& owner, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::uint64_t id = owner->next_id();
  if (slot.is_connected()) slot.template emplace<WithdrawWait<Owner>>(WithdrawWait<Owner>{owner, id});
  owner->add(id, std::make_unique<PendingWaitFor<Handler>>(std::move(handler)));
}

}  // namespace radaz_ivozo::detail
