#pragma once

// What the tests of the connection and report tasks share: the program's runtime in small
// (two single-threaded contexts), one node's executor, notification and token, and bounded
// waits for the tasks' results.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "fake_json/schema.hpp"
#include "fake_spb/faker.hpp"
#include "lib/cancellation.hpp"
#include "lib/notification.hpp"
#include "lib/task_set.hpp"
#include "mqtt/client.hpp"
#include "report_task.hpp"
#include "support/runtime.hpp"

namespace radaz_ivozo::test_support {

using namespace std::chrono_literals;
// These tests drive the program's own tasks: its names are theirs.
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

  // Runs on the node's executor.
  std::future<TaskResult> spawn(asio::awaitable<TaskResult> task) {
    return asio::co_spawn(executor, std::move(task), asio::use_future);
  }

  // Starts the report tasks of `fakers` (the node's first) on the node's executor, as the
  // supervisor does, into `reports`.
  void start_reports(mqtt::Client client, std::vector<fake_spb::NodeDeviceFaker> fakers, Duration interval,
                     CancellationToken reports_token) {
    auto start = [&] {
      auto engine = std::make_unique<NodeReports>(executor, std::move(client), std::move(fakers), interval, rebirth,
                                                  std::move(reports_token));
      const std::size_t count = engine->size();
      reports.spawn_carrier(executor, count, [&engine](TaskSet::Carried outcomes) {
        return NodeReports::run(std::move(engine), std::move(outcomes));
      });
    };
    asio::post(executor, asio::use_future(start)).get();
  }

  // The next report task to end, within 5 s.
  TaskSet::Outcome next_report_outcome() {
    auto outcome = reports.join_next_for(5s);
    if (!outcome) throw std::runtime_error("no report task ended within 5 s");
    return std::move(*outcome);
  }
  TaskResult next_report_result() {
    TaskSet::Outcome outcome = next_report_outcome();
    if (auto* panic = std::get_if<TaskSet::Panic>(&outcome)) throw std::runtime_error(panic->description);
    return std::get<TaskResult>(std::move(outcome));
  }

  static TaskResult result_of(std::future<TaskResult>& task) {
    if (!ended_within(task)) throw std::runtime_error("task did not end within 5 s");
    return task.get();
  }

  // A wait on the notification, registered on the node's thread before this returns; ready
  // once it is signalled.
  std::future<void> rebirth_waiter() {
    return call(executor, [this] { return rebirth.notified(asio::bind_executor(executor, asio::use_future)); });
  }

  std::size_t waiters() {
    return call(executor, [this] { return rebirth.waiter_count(); });
  }

  // Signals the node's notification, on its executor.
  void signal_rebirth() {
    call(executor, [this] { rebirth.notify_waiters(); });
  }

  Runtime runtime;
  asio::any_io_executor executor = runtime.node_executor();
  Notification rebirth;
  CancellationToken token;
  // Declared last: discarded first, it stops the report tasks while all they use is there.
  TaskSet reports;
};

}  // namespace radaz_ivozo::test_support
