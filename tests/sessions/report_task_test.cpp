#include "report_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "connection_task.hpp"
#include "scripted_broker.hpp"
#include "session_fixture.hpp"

namespace radaz_ivozo::testing {
namespace {

class ReportTask : public SessionTest {
 protected:
  // A client whose event loop nobody polls: publishes are queued, never sent.
  mqtt::Client idle_client() {
    auto [client, event_loop] = mqtt::make_client(strand, options(1), 100);
    idle_loops_.push_back(std::make_unique<mqtt::EventLoop>(std::move(event_loop)));
    return client;
  }

  std::string topic_of(const Packet& publish) {
    std::size_t length = std::size_t(publish.body[0]) << 8 | publish.body[1];
    return std::string(publish.body.begin() + 2, publish.body.begin() + 2 + std::ptrdiff_t(length));
  }

  std::vector<std::unique_ptr<mqtt::EventLoop>> idle_loops_;
};

TEST_F(ReportTask, PublishesBirthsOnRebirthAndDataEveryInterval) {
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(strand, options(broker.port()), 100);
  auto node = node_faker("G", "N");
  auto device = fake_spb::NodeDeviceFaker::new_device("G", timestamps(), "N", "D", one_metric());
  auto connection = spawn(poll(client, std::move(event_loop), node, rebirth, token.child_token()));
  auto node_report = spawn(report(client, node, Duration{0, 300'000'000}, rebirth, token.child_token()));
  auto device_report = spawn(report(client, device, Duration{0, 300'000'000}, rebirth, token.child_token()));
  for (int i = 0; i < 5000 && waiters() < 2; ++i) std::this_thread::sleep_for(1ms);

  broker.accept();
  broker.read_type(1);
  broker.write(ScriptedBroker::connack(0));
  broker.read_type(8);
  // Both births, in whatever order the tasks ran, then data of both, one interval later.
  std::multiset<std::string> births{topic_of(broker.read_type(3)), topic_of(broker.read_type(3))};
  EXPECT_EQ(births, (std::multiset<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/D"}));
  std::multiset<std::string> data{topic_of(broker.read_type(3)), topic_of(broker.read_type(3))};
  EXPECT_EQ(data, (std::multiset<std::string>{"spBv1.0/G/NDATA/N", "spBv1.0/G/DDATA/N/D"}));

  token.cancel();
  EXPECT_EQ(result_of(connection), TaskResult{});
  EXPECT_EQ(result_of(node_report), TaskResult{});
  EXPECT_EQ(result_of(device_report), TaskResult{});
}

TEST_F(ReportTask, AZeroIntervalPublishesBackToBackAndStillEndsOnCancellation) {
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(strand, options(broker.port()), 100);
  auto node = node_faker("G", "N");
  auto connection = spawn(poll(client, std::move(event_loop), node, rebirth, token.child_token()));
  auto node_report = spawn(report(client, node, Duration{0, 0}, rebirth, token.child_token()));
  broker.accept();
  broker.read_type(1);
  broker.write(ScriptedBroker::connack(0));
  int data = 0;
  while (data < 500) data += topic_of(broker.read_type(3)) == "spBv1.0/G/NDATA/N" ? 1 : 0;

  std::thread drain([&] { broker.closed_by_client(5s); });
  token.cancel();
  // Producing faster than the socket drains, the task mostly waits for room in the queue;
  // cancelled there, it ends only when that publish fails with the connection gone.
  TaskResult reported = result_of(node_report);
  if (!reported) {
    EXPECT_EQ(reported.error().message(), "send DDATA payload error");
  }
  EXPECT_EQ(result_of(connection), TaskResult{});
  drain.join();
}

TEST_F(ReportTask, PublishesNothingBeforeItsFirstIntervalOrSignal) {
  auto [client, event_loop] = mqtt::make_client(strand, options(1), 100);
  auto task = spawn(report(client, node_faker("G", "N", timestamps(fake_json::TimestampInterval::Unit::Seconds)),
                           Duration{3600, 0}, rebirth, token));
  std::this_thread::sleep_for(50ms);
  token.cancel();
  // A payload would have failed (the timestamps cannot be made): none was built.
  EXPECT_EQ(result_of(task), TaskResult{});
}

TEST_F(ReportTask, EndsWhenAPayloadCannotBeBuilt) {
  // A bare start with a unit: every payload timestamp fails.
  auto broken = [] { return node_faker("G", "N", timestamps(fake_json::TimestampInterval::Unit::Seconds)); };

  auto data = spawn(report(idle_client(), broken(), Duration{0, 1'000'000}, rebirth, token));
  TaskResult result = result_of(data);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "build data payload error");
  ASSERT_NE(result.error().cause(), nullptr);

  auto birth = spawn(report(idle_client(), broken(), Duration{3600, 0}, rebirth, token));
  for (int i = 0; i < 5000 && waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  asio::post(strand, [this] { rebirth.notify_waiters(); });
  result = result_of(birth);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "build birth payload error");
}

TEST_F(ReportTask, NamesDdataAndDbirthWhateverTheEntityWhenTheClientRefuses) {
  // The client refuses topic names with "+".
  auto data = spawn(report(idle_client(), node_faker("G+", "N"), Duration{0, 1'000'000}, rebirth, token));
  TaskResult result = result_of(data);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "send DDATA payload error");
  EXPECT_NE(result.error().cause(), nullptr);

  auto birth = spawn(report(idle_client(), node_faker("G#", "N"), Duration{3600, 0}, rebirth, token));
  for (int i = 0; i < 5000 && waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  asio::post(strand, [this] { rebirth.notify_waiters(); });
  result = result_of(birth);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "send DBIRTH payload error");
}

TEST_F(ReportTask, EndsWithASendErrorOnceTheEventLoopIsGone) {
  auto [client, event_loop] = mqtt::make_client(strand, options(1), 100);
  { auto gone = std::move(event_loop); }
  auto task = spawn(report(client, node_faker("G", "N"), Duration{0, 1'000'000}, rebirth, token));
  TaskResult result = result_of(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "send DDATA payload error");
}

}  // namespace
}  // namespace radaz_ivozo::testing
