#pragma once

// What the tests of a node's engine share: the program's runtime in small (two
// single-threaded contexts), one node's executor and token, and bounded waits for the
// results of the engine's tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "fake_json/schema.hpp"
#include "fake_spb/faker.hpp"
#include "lib/cancellation.hpp"
#include "lib/task_set.hpp"
#include "mqtt/client.hpp"
#include "node_engine.hpp"
#include "support/runtime.hpp"

namespace radaz_ivozo::test_support {

using namespace std::chrono_literals;
// These tests drive the program's own engine: its names are theirs.
using namespace radaz_ivozo::redodod;
using TaskResult = std::expected<void, Error>;

inline std::shared_ptr<const fake_json::TimestampSchema> timestamps(
    fake_json::TimestampInterval::Unit unit = fake_json::TimestampInterval::Unit::None) {
  return std::make_shared<const fake_json::TimestampSchema>(fake_json::TimestampValue(std::int64_t{1000}),
                                                            fake_json::TimestampInterval{unit, 1});
}

inline std::shared_ptr<const fake_spb::MetricList> one_metric() {
  auto metrics = std::make_shared<fake_spb::MetricList>();
  fake_spb::MetricSchema metric;
  metric.name = "temperature";
  metric.value = fake_spb::ValueSchema{fake_json::NumberSchema<double>{fake_json::NumberSchema<double>::Fixed{21.5}}};
  metrics->push_back(std::move(metric));
  return metrics;
}

inline fake_spb::NodeDeviceFaker node_faker(std::string group, std::string node,
                                            std::shared_ptr<const fake_json::TimestampSchema> ts = timestamps()) {
  return fake_spb::NodeDeviceFaker::new_node(std::move(group), std::move(ts), std::move(node), one_metric());
}

class SessionTest : public ::testing::Test {
 protected:
  mqtt::Options options(std::uint16_t port) {
    mqtt::Options o;
    o.client_id = "session-test";
    o.host = "127.0.0.1";
    o.port = port;
    o.keep_alive = 10s;
    o.connect_timeout = 2000ms;
    return o;
  }

  static fake_spb::NodeDeviceFaker device_faker(std::string device) {
    return fake_spb::NodeDeviceFaker::new_device("G", timestamps(), "N", std::move(device), one_metric());
  }

  static fake_spb::NodeGroup group_of(fake_spb::NodeDeviceFaker node, std::vector<std::string> devices = {}) {
    fake_spb::NodeGroup group;
    group.node = std::move(node);
    for (std::string& device : devices) group.devices.push_back(device_faker(std::move(device)));
    return group;
  }

  // Starts the node's engine on the node's executor, as the supervisor does; its tasks join
  // `tasks` (default mode: the connection first, then the node, then its devices).
  void start_engine(mqtt::Options o, fake_spb::NodeGroup group, NodeSettings settings,
                    std::optional<CancellationToken> own_token = std::nullopt) {
    CancellationToken t = own_token ? *own_token : token;
    asio::post(executor, asio::use_future([&] {
      spawn_node_engine(tasks, executor, std::move(o), std::move(group), std::move(settings), t);
    })).get();
  }
  void start_default(std::uint16_t port, fake_spb::NodeGroup group, Duration interval,
                     std::optional<CancellationToken> own_token = std::nullopt) {
    start_engine(options(port), std::move(group), NodeSettings{.report_interval = interval}, std::move(own_token));
  }

  // The next task to end, within 5 s.
  TaskSet::Outcome next_outcome() {
    auto outcome = tasks.join_next_for(5s);
    if (!outcome) throw std::runtime_error("no task ended within 5 s");
    return std::move(*outcome);
  }
  TaskResult next_result() {
    TaskSet::Outcome outcome = next_outcome();
    if (auto* panic = std::get_if<TaskSet::Panic>(&outcome)) throw std::runtime_error(panic->description);
    return std::get<TaskResult>(std::move(outcome));
  }
  // The next `n` results, each within 5 s.
  std::vector<TaskResult> next_results(std::size_t n) {
    std::vector<TaskResult> results;
    for (std::size_t i = 0; i < n; ++i) results.push_back(next_result());
    return results;
  }

  Runtime runtime;
  asio::any_io_executor executor = runtime.node_executor();
  CancellationToken token;
  // Declared last: discarded first, it stops the engines while all they use is there.
  TaskSet tasks;
};

}  // namespace radaz_ivozo::test_support
