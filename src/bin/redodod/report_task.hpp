#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "duration.hpp"
#include "fake_spb/faker.hpp"
#include "lib/cancellation.hpp"
#include "lib/notification.hpp"
#include "lib/task_set.hpp"
#include "mqtt/client.hpp"

namespace radaz_ivozo::redodod {

// The report tasks of one edge node: one task for each entity (the node and each of its
// devices), carried by one coroutine and one timer instead of a coroutine, a timer and a
// wait each. Every task keeps its own rules:
// - it publishes a data payload whenever `report_interval` has passed since the start of its
//   own cycle (the first one interval after start) and a birth payload for a rebirth signal;
// - a signal is remembered until the task serves it; one that arrives while the task is not
//   waiting (building, queueing, waiting for room in the request queue) or that loses the
//   draw against the interval makes the birth its next message; several signals before it is
//   served give one birth;
// - when more than one of interval, signal and cancellation is complete at a wake-up, a draw
//   from a random start decides (lifecycle::ReportCycle holds these rules);
// - it ends with success when `token` is cancelled (seen at its next wait) and with an error
//   when its payload cannot be built or the client refuses it; the others go on.
// Payloads of the node due at the same wake-up are queued together, so they leave in one
// write.
class NodeReports {
 public:
  // Subscribes to `rebirth` at once: create it on the node's executor before the node's
  // connection task can run, and destroy it there.
  NodeReports(asio::any_io_executor executor, mqtt::Client client, std::vector<fake_spb::NodeDeviceFaker> fakers,
              Duration report_interval, Notification rebirth, CancellationToken token);
  ~NodeReports();
  NodeReports(const NodeReports&) = delete;
  NodeReports& operator=(const NodeReports&) = delete;

  // The number of tasks, one per faker, in the order of the fakers.
  std::size_t size() const;

  // Runs the tasks until each has ended; reports each task's result through `outcomes` (of
  // size() tasks, in the fakers' order) as it ends. Throws std::system_error
  // (operation_aborted) when the coroutine itself is cancelled.
  static asio::awaitable<void> run(std::unique_ptr<NodeReports> self, TaskSet::Carried outcomes);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace radaz_ivozo::redodod
