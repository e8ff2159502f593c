#include "supervisor.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "connection_settings.hpp"
#include "check.hpp"
#include "fake_spb/faker.hpp"
#include "fake_spb/schema.hpp"
#include "lib/cancellation.hpp"
#include "lib/output.hpp"
#include "lib/random.hpp"
#include "lib/task_set.hpp"
#include "mqtt/client.hpp"
#include "node_progress.hpp"
#include "run_figures.hpp"
#include "shard.hpp"
#include "signal/signal.hpp"
#include "sparkplug3/schema_check.hpp"
#include "node_engine.hpp"
#include "node_scenario.hpp"
#include "stats/counters.hpp"

namespace radaz_ivozo::redodod {

namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 10s;
constexpr std::size_t kClientIdRandomLength = 10;
// Nodes set up before their engines start: the first connect while the rest are set up, and
// each worker takes one handler per batch.
constexpr std::size_t kStartBatch = 256;

// A node set up and waiting for its engine. Its options and settings stay here, on the main
// thread, while its engine copies them on its own, and are freed here: what a worker frees
// joins that worker's free lists, its long-lived allocations would then take places among the
// schema reader's freed pages, and each would keep a page of them resident for the run.
struct Starting {
  mqtt::Options options;
  NodeSettings settings;
  fake_spb::NodeGroup* group;
  asio::any_io_executor executor;
};

// Starts the engines of the nodes set up, then forgets them. One handler per worker starts
// all of its nodes, in their order: a handler per node would be made here and freed there,
// one allocation per node crossing threads (see Starting).
void start_engines(std::deque<Starting>& starting, TaskSet& tasks, const CancellationToken& root) {
  std::vector<asio::any_io_executor> executors;
  for (const Starting& s : starting) {
    if (std::find(executors.begin(), executors.end(), s.executor) == executors.end()) executors.push_back(s.executor);
  }
  // The handlers refer to the nodes, the token and the task set: all of them must have run
  // before the set is used or discarded.
  std::vector<std::future<void>> started;
  for (const asio::any_io_executor& executor : executors) {
    started.push_back(asio::post(executor, asio::use_future([&starting, &tasks, &root, executor] {
      for (Starting& s : starting) {
        if (s.executor == executor) spawn_node_engine(tasks, executor, s.options, *s.group, s.settings, root.child_token());
      }
    })));
  }
  for (auto& s : started) s.get();
  starting.clear();
}

// Starts the node's engine, which owns its client, on one executor of the runtime (which runs
// one handler at a time).
std::expected<void, Error> start_node(Runtime& runtime, const Args& args, const ConnectionSettings& connection,
                                      std::size_t node_index, const std::string& group_id,
                                      const std::string& node_id, fake_spb::NodeGroup& group,
                                      std::deque<Starting>& starting,
                                      const std::shared_ptr<sparkplug3::HostClock>& host_clock,
                                      const std::shared_ptr<const ScenarioRun>& shaping, NodeScenario::OddsCache& odds) {
  if (!group.node) return std::unexpected(Error("node " + node_id + " metrics is empty"));
  fake_spb::NodeDeviceFaker& node = *group.node;

  // Group and node ids go in verbatim, nothing escaped: only wildcards and NUL were refused.
  std::string client_id = "fake_spb_tool_" + group_id + "_" + node_id + "_" +
                          generate_random_string(kClientIdRandomLength);
  print_line("client_id: " + client_id);

  mqtt::Options options;
  options.client_id = std::move(client_id);
  options.host = args.broker_host;
  options.port = args.broker_port;
  options.keep_alive = kKeepAlive;
  options.clean_start = true;
  connection.apply(node_index, options);

  if (!args.sparkplug3) {
    // Built once: every reconnection announces the same will. (The 3.0 engine builds one for
    // every CONNECT.)
    auto death = node.death_payload();
    if (!death) return std::unexpected(Error("build death payload error", death.error().to_error()));
    options.last_will = mqtt::LastWill{
        .topic = node.death_topic(),
        .payload = std::move(*death),
        .qos = mqtt::QoS::AtLeastOnce,
        .retain = false,
    };
  }

  // The start lines stay on this thread, in their order, before the node's engine starts;
  // the engine starts on the node's executor (start_engines).
  print_line("start report " + node.display_id() + " data");
  for (const fake_spb::NodeDeviceFaker& device : group.devices) print_line("start report " + device.display_id() + " data");
  NodeSettings settings{args.report_interval, args.sparkplug3, args.primary_host, host_clock};
  if (shaping) settings.scenario = NodeScenario::make(shaping, node, group.devices, odds);
  starting.push_back(Starting{std::move(options), std::move(settings), &group, runtime.next_node_executor()});
  return {};
}

// What every node shares of the run's seed and scenario; null for a plain run. The glob of a
// fault that hits no node of this process is a warning on standard error.
std::shared_ptr<ScenarioRun> scenario_run(const Args& args, std::optional<Scenario> scenario,
                                          const fake_spb::NodeMap& nodes, RunRecord* record) {
  const std::optional<std::uint64_t> seed = args.seed ? args.seed : scenario ? scenario->seed : std::nullopt;
  if (!seed && !scenario) return nullptr;
  auto run = std::make_shared<ScenarioRun>();
  run->seed = seed;
  // Without a seed the nodes a fraction hits differ from run to run, as the values do.
  run->fault_seed = seed.value_or(random_u64());
  run->interval = args.report_interval.to_chrono();
  if (scenario) {
    std::vector<std::string> ids;
    ids.reserve(nodes.size());
    for (const auto& [id, group] : nodes) ids.push_back(id);
    std::string warnings;
    for (const std::string& warning : scenario_warnings(*scenario, ids)) warnings += "warning: " + warning + "\n";
    std::fwrite(warnings.data(), 1, warnings.size(), stderr);
    std::fflush(stderr);
    run->report = std::move(scenario->report);
    run->faults = std::move(scenario->faults);
  }
  // The record outlives the nodes: the supervisor stops them before it returns.
  run->injected = [record](FaultKind kind, const std::string& line) {
    print_line(line);
    stats::fault_injected(static_cast<std::size_t>(kind));
    if (record) record->mark(line);
  };
  return run;
}

void print_outcome(const TaskSet::Outcome& outcome) {
  if (const auto* result = std::get_if<TaskSet::Result>(&outcome)) {
    if (!*result) print_line("task exit with error: " + result->error().to_line());
    return;
  }
  print_line("task panic: " + std::get<TaskSet::Panic>(outcome).description);
}

// The schema, with the entries of this process's shard alone, checked as a 3.0 host would
// hold it when the run is in that mode. Faults are placed by node id, so every shard places
// them alike whatever it reads of the others' entries.
std::expected<fake_spb::Schema, Error> load_schema(const Args& args) {
  if (!args.sparkplug3) {
    // A shard reads only its own nodes' entries when the file lets it find the others cheaply.
    auto schema = args.shard ? fake_spb::Schema::from_file(args.schema, node_share(*args.shard))
                             : fake_spb::Schema::from_file(args.schema);
    if (!schema) return std::unexpected(Error("parse schema from file error", schema.error().to_error()));
    return std::move(*schema);
  }
  // The text and the places of its values are kept until the checks have named any fault.
  auto located = fake_spb::schema_reader::read_located_file(args.schema);
  if (!located) return std::unexpected(Error("parse schema from file error", located.error().to_error()));
  auto warnings = sparkplug3::check_schema(*located);
  if (!warnings) return std::unexpected(Error("parse schema from file error", warnings.error().to_error()));
  for (const std::string& warning : *warnings) {
    const std::string line = warning + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  // The checks read the whole file, so that every shard names the same faults.
  if (args.shard) keep_shard(located->schema, *args.shard);
  return std::move(located->schema);
}

}  // namespace

std::expected<void, Error> supervise(Runtime& runtime, const Args& args, RunRecord* record) {
  // Certificates, keys and the password first: a file that cannot be used stops the run
  // before anything connects. Read on the main thread: the workers never block on the file
  // system.
  auto connection = ConnectionSettings::load(args);
  if (!connection) return std::unexpected(connection.error());
  if (args.tls && args.tls_insecure) {
    std::fputs(ConnectionSettings::insecure_warning, stderr);
    std::fflush(stderr);
  }
  auto schema = load_schema(args);
  if (!schema) return std::unexpected(schema.error());
  if (args.clock_timestamps) {
    auto clock = std::make_shared<fake_json::TimestampSchema>(std::nullopt, fake_json::TimestampInterval{});
    clock->utc_clock = true;
    schema->timestamp = std::move(clock);
  }
  std::optional<Scenario> scenario;
  if (args.scenario) {
    auto read = read_scenario_file(*args.scenario);
    if (!read) return std::unexpected(read.error());
    scenario = std::move(*read);
  }
  if (record) record->schema(*schema, args);
  if (args.check) return check_schema(std::move(*schema), args, scenario ? &*scenario : nullptr);
  // Before any node starts (--check warns of them instead): an id with a wildcard would make
  // the will topic and the NCMD filter match other nodes' topics.
  if (auto ids = fake_spb::check_topic_ids(*schema); !ids) return ids;
  // Before any node starts: the endpoint listens, or the run does not begin.
  auto figures = RunFigures::start(args);
  if (!figures) return std::unexpected(figures.error());

  // Before the nodes take the file descriptors: the wait needs a pipe. A node short of a
  // descriptor reports it and the run goes on; a wait short of one could only end the run.
  if (auto prepared = signal::prepare_termination_wait(runtime.main_context().get_executor()); !prepared) {
    return prepared;
  }

  const std::string group_id = schema->group_id;
  const auto host_clock = std::make_shared<sparkplug3::HostClock>();
  CancellationToken root;
  // Returning with an error discards the set, which stops every task already started.
  TaskSet tasks;

  fake_spb::NodeMap nodes = fake_spb::node_devices(std::move(*schema));
  stats::set_nodes(nodes.size());
  const std::shared_ptr<ScenarioRun> shaping = scenario_run(args, std::move(scenario), nodes, record);
  // Loading a large schema leaves much freed memory in the heap; hand it back to the system
  // before the nodes start, so the run's resident size is what the nodes use.
  ::malloc_trim(0);
  std::deque<Starting> starting;
  // Fault windows count from here.
  if (shaping) shaping->start = std::chrono::steady_clock::now();
  NodeScenario::OddsCache odds;
  std::size_t node_index = 0;
  for (auto& [node_id, group] : nodes) {
    auto node_started =
        start_node(runtime, args, *connection, node_index++, group_id, node_id, group, starting, host_clock, shaping, odds);
    if (!node_started) {
      // The nodes set up before it start all the same, and stop as the set is discarded.
      start_engines(starting, tasks, root);
      return node_started;
    }
    if (starting.size() == kStartBatch) start_engines(starting, tasks, root);
  }
  start_engines(starting, tasks, root);
  // The engines hold copies of their fakers now; the map goes here, on the thread that made it.
  nodes = {};
  ::malloc_trim(0);

  // Only now: until every node is set up, the signals keep their default action.
  auto signal = asio::co_spawn(runtime.main_context(), signal::wait_termination(), asio::use_future).get();
  if (!signal) return std::unexpected(signal.error());
  print_line(signal::received_line(*signal));

  root.cancel();
  while (auto outcome = tasks.join_next()) print_outcome(*outcome);
  connection->finish_error_report();
  (*figures)->finish();
  return {};
}

}  // namespace radaz_ivozo::redodod
