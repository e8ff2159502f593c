#include "report_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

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

  // Reads what the client sends until `births` holds `count` births of each of `entities`
  // birth topics; the SUBSCRIBE is answered. False when 20,000 packets bring no such state.
  bool read_births(ScriptedBroker& broker, std::map<std::string, int>& births, int count) {
    for (int packets = 0; packets < 20'000; ++packets) {
      bool done = !births.empty();
      for (const auto& [topic, n] : births) done = done && n >= count;
      if (done) return true;
      Packet p = broker.read();
      if (p.type() == 8) broker.write(ScriptedBroker::suback(std::uint16_t(p.body[0] << 8 | p.body[1]), 0x00));
      if (p.type() != 3) continue;
      std::string topic = topic_of(p);
      if (auto it = births.find(topic); it != births.end()) ++it->second;
    }
    return false;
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

// Tasks that are never waiting when the signal comes (they publish back to back, or wait for
// room in a queue that filled up before the CONNACK) still publish every birth they are
// asked for, as their next message, and one birth for a signal however often it came.
TEST_F(ReportTask, EveryEntityIsBornAfterEveryConnectionAndNcmdThoughNeverWaiting) {
  struct Case {
    const char* name;
    Duration interval;
    std::chrono::milliseconds connack_delay;
    int ncmds;
  };
  const Case cases[] = {
      {"a zero interval and three NCMDs", Duration{0, 0}, 0ms, 3},
      {"a CONNACK 800 ms late at 2 ms", Duration{0, 2'000'000}, 800ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker;
    CancellationToken stop;
    auto [client, event_loop] = mqtt::make_client(strand, options(broker.port()), 100);
    auto node = node_faker("G", "N");
    auto device = fake_spb::NodeDeviceFaker::new_device("G", timestamps(), "N", "D", one_metric());
    auto connection = spawn(poll(client, std::move(event_loop), node, rebirth, stop.child_token()));
    auto node_report = spawn(report(client, node, c.interval, rebirth, stop.child_token()));
    auto device_report = spawn(report(client, device, c.interval, rebirth, stop.child_token()));

    broker.accept();
    broker.read_type(1);
    std::this_thread::sleep_for(c.connack_delay);
    broker.write(ScriptedBroker::connack(0));
    std::map<std::string, int> births{{"spBv1.0/G/NBIRTH/N", 0}, {"spBv1.0/G/DBIRTH/N/D", 0}};
    ASSERT_TRUE(read_births(broker, births, 1)) << "births after the connection: " << births.begin()->second
                                                << " and " << births.rbegin()->second;
    for (int ncmd = 1; ncmd <= c.ncmds; ++ncmd) {
      // The next only once this one is served: each is its own request.
      broker.write(ScriptedBroker::publish("spBv1.0/G/NCMD/N"));
      ASSERT_TRUE(read_births(broker, births, 1 + ncmd)) << "after NCMD " << ncmd;
    }
    // Several hundred messages later, nothing more was asked for and nothing more is born.
    for (int i = 0; i < 500; ++i) {
      Packet p = broker.read();
      if (p.type() == 3 && births.contains(topic_of(p))) ++births[topic_of(p)];
    }
    EXPECT_EQ(births, (std::map<std::string, int>{{"spBv1.0/G/NBIRTH/N", 1 + c.ncmds},
                                                  {"spBv1.0/G/DBIRTH/N/D", 1 + c.ncmds}}));

    std::thread drain([&] { broker.closed_by_client(5s); });
    stop.cancel();
    EXPECT_EQ(result_of(connection), TaskResult{});
    // Cancelled while waiting for room, a task ends when that publish fails.
    for (auto* task : {&node_report, &device_report}) {
      TaskResult reported = result_of(*task);
      if (!reported) {
        EXPECT_EQ(reported.error().message(), "send DDATA payload error");
      }
    }
    drain.join();
  }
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
