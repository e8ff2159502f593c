#include "report_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/output.hpp"
#include "lib/pick_complete.hpp"
#include "lifecycle/default.hpp"
#include "lib/timer_grid.hpp"
#include "node_progress.hpp"

namespace radaz_ivozo::redodod {

namespace {

using Clock = std::chrono::steady_clock;

struct Entity {
  explicit Entity(fake_spb::NodeDeviceFaker f) : faker(std::move(f)) {}

  // Topics are made for each message: the client keeps a copy of its own anyway, and a group
  // of thousands of nodes would keep two strings per entity for nothing.
  fake_spb::NodeDeviceFaker faker;
  // The end of the current cycle's interval, on the timer grid.
  Clock::time_point deadline{};
  lifecycle::ReportCycle cycle;
  // Chosen at this wake-up.
  lifecycle::Action choice = lifecycle::Action::None;
};

}  // namespace

struct NodeReports::State final : Notification::Listener {
  State(asio::any_io_executor executor, mqtt::Client c, Duration report_interval, Notification n)
      : timer(std::move(executor)),
        client(std::move(c)),
        interval(report_interval.to_chrono()),
        grid(timer_grid_for(interval)),
        notification(std::move(n)) {}

  void notified() override {
    for (Entity& e : entities) e.cycle.rebirth();
    if (sleeping) timer.cancel();
  }
  std::size_t waiting() const override {
    return std::size_t(std::count_if(entities.begin(), entities.end(), [](const Entity& e) { return e.cycle.waiting(); }));
  }

  void cancelled_now() {
    cancelled = true;
    if (sleeping) timer.cancel();
  }

  void start_cycle(std::size_t index) {
    entities[index].cycle.start();
    entities[index].deadline = round_up_to_grid(Clock::now() + interval, grid);
  }

  void end(std::size_t index, const TaskSet::Carried& outcomes, TaskSet::Result result) {
    entities[index].cycle.end();
    --alive;
    outcomes.end(index, std::move(result));
  }

  // Sleeps until the next wake-up: the earliest end of an interval, a signal or the
  // cancellation. Throws when the awaiting coroutine is cancelled.
  asio::awaitable<void> sleep() {
    const bool decided = cancelled || interval.count() == 0 ||
                         std::any_of(entities.begin(), entities.end(), [](const Entity& e) { return e.cycle.birth_owed_now(); });
    if (decided) {
      // One trip through the executor's queue, as a wait complete at once: a signal given
      // meanwhile still takes part in the draw, and the other work of the thread runs.
      co_await asio::post(timer.get_executor(), asio::use_awaitable);
    } else {
      Clock::time_point next = Clock::time_point::max();
      for (const Entity& e : entities) {
        if (!e.cycle.ended()) next = std::min(next, e.deadline);
      }
      timer.expires_at(next);
      sleeping = true;
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      sleeping = false;
    }
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }

  // What each waiting task does at this wake-up.
  void choose() {
    const Clock::time_point now = Clock::now();
    for (Entity& e : entities) {
      if (e.cycle.ended()) continue;
      const bool interval_over = interval.count() == 0 || now >= e.deadline;
      e.choice = e.cycle.wake(interval_over, cancelled, detail::draw_index(3));
    }
  }

  asio::steady_timer timer;
  mqtt::Client client;
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds grid;
  Notification notification;
  // Kept for its wait: a task's own child token would go, with the wait, if dropped.
  CancellationToken token;
  std::vector<Entity> entities;
  std::size_t alive = 0;
  bool sleeping = false;
  bool cancelled = false;
};

NodeReports::NodeReports(asio::any_io_executor executor, mqtt::Client client,
                         std::vector<fake_spb::NodeDeviceFaker> fakers, Duration report_interval,
                         Notification rebirth, CancellationToken token)
    : state_(std::make_shared<State>(executor, std::move(client), report_interval, std::move(rebirth))) {
  State& s = *state_;
  s.entities.reserve(fakers.size());
  for (auto& faker : fakers) s.entities.emplace_back(std::move(faker));
  s.alive = s.entities.size();
  for (std::size_t i = 0; i < s.entities.size(); ++i) s.start_cycle(i);
  s.notification.subscribe(s);
  s.token = std::move(token);
  // One wait on the token for the whole life. It is never withdrawn: it goes with the token
  // (the node's own child token) or completes at the cancellation, and it holds the state
  // weakly, so ended tasks are simply not found.
  std::weak_ptr<State> weak = state_;
  s.token.cancelled(asio::bind_executor(executor, [weak](std::error_code ec) {
    if (ec) return;
    if (auto state = weak.lock()) state->cancelled_now();
  }));
}

NodeReports::~NodeReports() {
  if (state_) state_->notification.unsubscribe(*state_);
}

std::size_t NodeReports::size() const { return state_->entities.size(); }

namespace {

// Queues a payload, waiting for room when the queue is full: nothing is dropped, and the
// entity's next cycle starts once it is queued.
asio::awaitable<std::expected<void, Error>> queue(mqtt::Client& client, std::string& topic, mqtt::Bytes& payload) {
  bool counted = false;
  for (;;) {
    auto queued = client.publish(topic, payload, mqtt::QoS::AtMostOnce, false);
    if (!queued) co_return std::unexpected(std::move(queued).error());
    if (*queued == mqtt::Queued::Yes) co_return std::expected<void, Error>{};
    if (!counted) NodeProgress::queue_full();
    counted = true;
    if (auto room = co_await client.room(); !room) co_return room;
  }
}

// Builds one payload and queues it. A coroutine of its own, so that its state exists only
// while a message is made and queued.
asio::awaitable<std::expected<void, Error>> publish_one(mqtt::Client& client, Entity& e, bool birth) {
  // Kept per thread: nothing suspends between the birth filling it and its printing.
  thread_local std::string name_lines;
  name_lines.clear();
  auto payload = birth ? e.faker.birth_payload(name_lines) : e.faker.data_payload();
  if (!payload) {
    co_return std::unexpected(
        Error(birth ? "build birth payload error" : "build data payload error", payload.error().to_error()));
  }
  if (birth) print_lines(name_lines);
  // Named first: g++ 12 destroys a temporary of a conditional inside a co_await twice.
  std::string topic = birth ? e.faker.birth_topic() : e.faker.data_topic();
  const std::size_t bytes = payload->size();
  auto sent = co_await queue(client, topic, *payload);
  // The same texts for nodes and devices.
  if (!sent) {
    NodeProgress::send_error();
    co_return std::unexpected(
        Error(birth ? "send DBIRTH payload error" : "send DDATA payload error", std::move(sent).error()));
  }
  NodeProgress::published(e.faker, birth, bytes);
  co_return std::expected<void, Error>{};
}

asio::awaitable<void> run_reports(std::unique_ptr<NodeReports> owner, NodeReports::State& s,
                                  TaskSet::Carried outcomes) {
  while (s.alive != 0) {
    co_await s.sleep();
    s.choose();
    // Everything chosen at this wake-up is queued before the next wait, so the client
    // writes it together.
    for (std::size_t i = 0; i < s.entities.size(); ++i) {
      Entity& e = s.entities[i];
      const lifecycle::Action choice = e.choice;
      e.choice = lifecycle::Action::None;
      if (choice == lifecycle::Action::None) continue;
      if (choice == lifecycle::Action::End) {
        s.end(i, outcomes, {});
        continue;
      }
      const bool birth = choice == lifecycle::Action::PublishBirths;
      // Served: requests from now on ask for another birth.
      if (birth) e.cycle.serve_birth();
      auto published = co_await publish_one(s.client, e, birth);
      if (!published) {
        s.end(i, outcomes, std::move(published));
        continue;
      }
      s.start_cycle(i);
    }
  }
  (void)owner;
}

}  // namespace

asio::awaitable<void> NodeReports::run(std::unique_ptr<NodeReports> self, TaskSet::Carried outcomes) {
  State& state = *self->state_;
  return run_reports(std::move(self), state, std::move(outcomes));
}

}  // namespace radaz_ivozo::redodod
