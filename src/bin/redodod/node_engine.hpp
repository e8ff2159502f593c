#pragma once

// The engine of one edge node, whichever lifecycle the mode chose: one coroutine that owns
// the node's client and its entities' fakers (the node first, then its devices), waits for
// what comes next (an event of the client, the end of an entity's interval, room in the
// queue, the stop), asks the lifecycle (src/lifecycle) what to do, and does it: it builds and
// queues the payloads, prints the node's progress and counts the run's figures (through
// NodeProgress).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "fake_spb/faker.hpp"
#include "lib/cancellation.hpp"
#include "lib/duration.hpp"
#include "lib/task_set.hpp"
#include "mqtt/client.hpp"
#include "node_scenario.hpp"
#include "sparkplug3/host_state.hpp"

namespace radaz_ivozo::redodod {

struct NodeSettings {
  Duration report_interval{};
  // The 3.0 lifecycle (--sparkplug3); else the default one.
  bool sparkplug3 = false;
  // 3.0: births wait for this host's STATE when set.
  std::optional<std::string> primary_host{};
  // 3.0: shared by every node of the process.
  std::shared_ptr<sparkplug3::HostClock> host_clock{};
  // The node's share of the run's seed and scenario; none for a plain run.
  std::shared_ptr<NodeScenario> scenario{};
};

// Spawns the engine of `group` on `executor` (the client's too) into `tasks`, as the run
// counts its tasks: in the default mode the connection first, then one task per entity (the
// node, then its devices in order), each ending with its own result; in the 3.0 mode one task
// for the whole node. Call it on `executor`.
//
// The default mode: `options` carries the node's will. The connection task ends with
// success at the stop and with an error on the first fatal condition (a refused CONNACK, no
// first connection, a topic it cannot read); an entity's task ends with success at the stop
// and with an error when its payload cannot be built or the client refuses it; the others go
// on. The 3.0 mode: `options` has no will (the engine builds one for every CONNECT); the task
// ends at the stop, in order within 2 s, or when a payload cannot be built.
//
// What the engine keeps of `options`, `group` and `settings` it copies, on `executor`'s
// thread: a node's long-lived memory then comes from its own thread's heap, and what the
// caller made elsewhere is freed where it was made (see supervisor.cpp).
void spawn_node_engine(TaskSet& tasks, const asio::any_io_executor& executor, const mqtt::Options& options,
                       const fake_spb::NodeGroup& group, const NodeSettings& settings, CancellationToken token);

}  // namespace radaz_ivozo::redodod
