#include "report_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "connection_task.hpp"
#include "support/scripted_broker.hpp"
#include "session_fixture.hpp"

namespace radaz_ivozo::test_support {
namespace {

class ReportTask : public SessionTest {
 protected:
  // A client whose event loop nobody polls: publishes are queued, never sent.
  mqtt::Client idle_client(std::size_t capacity = 100) {
    auto [client, event_loop] = mqtt::make_client(executor, options(1), capacity);
    idle_loops_.push_back(std::make_unique<mqtt::EventLoop>(std::move(event_loop)));
    return client;
  }

  static std::string topic_of(const Packet& publish) {
    std::size_t length = std::size_t(publish.body[0]) << 8 | publish.body[1];
    return std::string(publish.body.begin() + 2, publish.body.begin() + 2 + std::ptrdiff_t(length));
  }

  static fake_spb::NodeDeviceFaker device_faker(std::string device) {
    return fake_spb::NodeDeviceFaker::new_device("G", timestamps(), "N", std::move(device), one_metric());
  }

  // A node that cannot make a payload: a bare start with a unit makes every timestamp fail.
  static fake_spb::NodeDeviceFaker broken_node() {
    return node_faker("G", "N", timestamps(fake_json::TimestampInterval::Unit::Seconds));
  }

  std::vector<std::unique_ptr<mqtt::EventLoop>> idle_loops_;
};

TEST_F(ReportTask, PublishesBirthsOnRebirthAndDataEveryInterval) {
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(executor, options(broker.port()), 100);
  start_reports(client, {node_faker("G", "N"), device_faker("D")}, Duration{0, 300'000'000}, token.child_token());
  auto connection = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token.child_token()));
  EXPECT_EQ(waiters(), 2u);

  broker.accept();
  broker.peer().expect(1);
  broker.peer().send(connack(0));
  broker.peer().expect(8);
  // Both births, then data of both, one interval later.
  std::multiset<std::string> births{topic_of(broker.peer().expect(3)), topic_of(broker.peer().expect(3))};
  EXPECT_EQ(births, (std::multiset<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/D"}));
  std::multiset<std::string> data{topic_of(broker.peer().expect(3)), topic_of(broker.peer().expect(3))};
  EXPECT_EQ(data, (std::multiset<std::string>{"spBv1.0/G/NDATA/N", "spBv1.0/G/DDATA/N/D"}));

  token.cancel();
  EXPECT_EQ(result_of(connection), TaskResult{});
  EXPECT_EQ(next_report_result(), TaskResult{});
  EXPECT_EQ(next_report_result(), TaskResult{});
}

TEST_F(ReportTask, EachTaskCountsItsIntervalFromItsOwnCycleAndARebirthRestartsIt) {
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(executor, options(broker.port()), 100);
  const auto interval = 400ms;
  start_reports(client, {node_faker("G", "N"), device_faker("D")}, Duration{0, 400'000'000}, token.child_token());
  auto connection = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token.child_token()));
  broker.accept();
  broker.peer().expect(1);
  broker.peer().send(connack(0));
  broker.peer().expect(8);
  broker.peer().expect(3);
  broker.peer().expect(3);
  // Births at t0 for both; an NCMD for the node at about t0 + 200 ms: both publish births
  // again, and their data follow one interval after that, not after t0.
  std::this_thread::sleep_for(interval / 2);
  const auto ncmd_at = std::chrono::steady_clock::now();
  broker.peer().send(publish("spBv1.0/G/NCMD/N"));
  std::multiset<std::string> seen;
  for (int i = 0; i < 2; ++i) seen.insert(topic_of(broker.peer().expect(3)));
  EXPECT_EQ(seen, (std::multiset<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/D"}));
  seen.clear();
  for (int i = 0; i < 2; ++i) seen.insert(topic_of(broker.peer().expect(3)));
  EXPECT_EQ(seen, (std::multiset<std::string>{"spBv1.0/G/NDATA/N", "spBv1.0/G/DDATA/N/D"}));
  EXPECT_GE(std::chrono::steady_clock::now() - ncmd_at, interval);

  token.cancel();
  EXPECT_EQ(result_of(connection), TaskResult{});
}

TEST_F(ReportTask, AZeroIntervalPublishesBackToBackAndStillEndsOnCancellation) {
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(executor, options(broker.port()), 100);
  start_reports(client, {node_faker("G", "N")}, Duration{0, 0}, token.child_token());
  auto connection = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token.child_token()));
  broker.accept();
  broker.peer().expect(1);
  broker.peer().send(connack(0));
  int data = 0;
  while (data < 500) data += topic_of(broker.peer().expect(3)) == "spBv1.0/G/NDATA/N" ? 1 : 0;

  std::thread drain([&] { broker.peer().wait_closed(5s); });
  token.cancel();
  // Producing faster than the socket drains, the task mostly waits for room in the queue;
  // cancelled there, it ends only when that publish fails with the connection gone.
  TaskResult reported = next_report_result();
  if (!reported) {
    EXPECT_EQ(reported.error().message(), "send DDATA payload error");
  }
  EXPECT_EQ(result_of(connection), TaskResult{});
  drain.join();
}

TEST_F(ReportTask, PublishesNothingBeforeItsFirstIntervalOrSignal) {
  // A payload would fail: none is built.
  start_reports(idle_client(), {broken_node(), broken_node()}, Duration{3600, 0}, token);
  std::this_thread::sleep_for(50ms);
  token.cancel();
  EXPECT_EQ(next_report_result(), TaskResult{});
  EXPECT_EQ(next_report_result(), TaskResult{});
}

TEST_F(ReportTask, ATaskThatFailsEndsAloneWithItsErrorAndTheOthersGoOn) {
  struct Case {
    const char* name;
    fake_spb::NodeDeviceFaker faker;
    bool birth;  // a rebirth signal, else the interval
    const char* message;
  };
  // The client refuses topic names with "+" or "#"; error texts name DDATA and DBIRTH for
  // nodes too.
  Case cases[] = {
      {"data not built", broken_node(), false, "build data payload error"},
      {"birth not built", broken_node(), true, "build birth payload error"},
      {"data refused", node_faker("G+", "N"), false, "send DDATA payload error"},
      {"birth refused", node_faker("G#", "N"), true, "send DBIRTH payload error"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken case_token;
    Duration interval = c.birth ? Duration{3600, 0} : Duration{0, 20'000'000};
    start_reports(idle_client(), {std::move(c.faker), device_faker("D")}, interval, case_token);
    if (c.birth) signal_rebirth();
    TaskResult failed = next_report_result();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_NE(failed.error().cause(), nullptr);
    // The device's task is still running, and still publishing.
    EXPECT_EQ(reports.join_next_for(100ms), std::nullopt);
    if (c.birth) signal_rebirth();
    case_token.cancel();
    EXPECT_EQ(next_report_result(), TaskResult{});
  }
}

TEST_F(ReportTask, EndWithASendErrorOnceTheEventLoopIsGone) {
  auto [client, event_loop] = mqtt::make_client(executor, options(1), 100);
  { auto gone = std::move(event_loop); }
  start_reports(client, {node_faker("G", "N"), device_faker("D")}, Duration{0, 1'000'000}, token);
  for (int i = 0; i < 2; ++i) {
    TaskResult result = next_report_result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "send DDATA payload error");
  }
}

TEST_F(ReportTask, ASignalWhileWaitingForRoomIsRememberedAndTheBirthIsTheNextMessage) {
  // The CONNACK comes late: data fill the queue meanwhile and the tasks wait for room when
  // the connection's signal comes. Each still publishes its birth, as its next message.
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(executor, options(broker.port()), 100);
  start_reports(client, {node_faker("G", "N"), device_faker("D")}, Duration{0, 1'000'000}, token.child_token());
  auto connection = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token.child_token()));
  broker.accept();
  broker.peer().expect(1);
  std::this_thread::sleep_for(300ms);
  broker.peer().send(connack(0));
  // Before the births: the queue's 100 data, the one that waited for room, and per task at
  // most one more whose interval won the draw against the signal.
  std::set<std::string> born;
  int before = 0;
  while (born.size() < 2 && before <= 104) {
    const std::string topic = topic_of(broker.peer().expect(3));
    if (topic.find("BIRTH") != std::string::npos) {
      born.insert(topic);
    } else {
      ++before;
    }
  }
  EXPECT_EQ(born, (std::set<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/D"}));
  EXPECT_LE(before, 104);

  token.cancel();
  EXPECT_EQ(result_of(connection), TaskResult{});
}

// At a zero interval the tasks are never waiting when an NCMD comes (they publish back to
// back, mostly waiting for room): each NCMD still gives one birth per entity.
TEST_F(ReportTask, AtAZeroIntervalEveryNcmdGivesOneBirthOfEachEntity) {
  constexpr int kNcmds = 3;
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(executor, options(broker.port()), 100);
  start_reports(client, {node_faker("G", "N"), device_faker("D")}, Duration{0, 0}, token.child_token());
  auto connection = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token.child_token()));
  broker.accept();
  broker.peer().expect(1);
  broker.peer().send(connack(0));

  std::map<std::string, int> births{{"spBv1.0/G/NBIRTH/N", 0}, {"spBv1.0/G/DBIRTH/N/D", 0}};
  auto read = [&] {
    Packet p = broker.peer().read();
    if (p.type() == 8) broker.peer().send(suback(std::uint16_t(p.body[0] << 8 | p.body[1]), 0x00));
    if (p.type() == 3 && births.contains(topic_of(p))) ++births[topic_of(p)];
  };
  // Until each entity has `count` births, within a bound of packets.
  auto born = [&](int count) {
    for (int packets = 0; packets < 20'000; ++packets) {
      if (births.begin()->second >= count && births.rbegin()->second >= count) return true;
      read();
    }
    return false;
  };
  ASSERT_TRUE(born(1)) << "after the connection";
  for (int ncmd = 1; ncmd <= kNcmds; ++ncmd) {
    // The next only once this one is served: each is a request of its own.
    broker.peer().send(publish("spBv1.0/G/NCMD/N"));
    ASSERT_TRUE(born(1 + ncmd)) << "after NCMD " << ncmd;
  }
  // Hundreds of messages later, nothing more was asked for and nothing more is born.
  for (int i = 0; i < 500; ++i) read();
  EXPECT_EQ(births, (std::map<std::string, int>{{"spBv1.0/G/NBIRTH/N", 1 + kNcmds}, {"spBv1.0/G/DBIRTH/N/D", 1 + kNcmds}}));

  std::thread drain([&] { broker.peer().wait_closed(5s); });
  token.cancel();
  EXPECT_EQ(result_of(connection), TaskResult{});
  // Cancelled while waiting for room, a task ends when that publish fails.
  for (int i = 0; i < 2; ++i) {
    TaskResult reported = next_report_result();
    if (!reported) {
      EXPECT_EQ(reported.error().message(), "send DDATA payload error");
    }
  }
  drain.join();
}

TEST_F(ReportTask, SignalsBeforeTheBirthIsServedGiveOneBirth) {
  ScriptedBroker broker;
  auto [client, event_loop] = mqtt::make_client(executor, options(broker.port()), 100);
  start_reports(client, {node_faker("G", "N")}, Duration{3600, 0}, token.child_token());
  auto connection = spawn(poll(client, std::move(event_loop), node_faker("G", "N"), rebirth, token.child_token()));
  broker.accept();
  broker.peer().expect(1);
  broker.peer().send(connack(0));
  broker.peer().expect(8);
  EXPECT_EQ(topic_of(broker.peer().expect(3)), "spBv1.0/G/NBIRTH/N");
  // Three signals in one turn of the node's thread: one birth.
  asio::post(executor, asio::use_future([this] {
    for (int i = 0; i < 3; ++i) rebirth.notify_waiters();
  })).get();
  EXPECT_EQ(topic_of(broker.peer().expect(3)), "spBv1.0/G/NBIRTH/N");
  EXPECT_THROW(broker.peer().expect(3, 300ms), std::runtime_error);

  token.cancel();
  EXPECT_EQ(result_of(connection), TaskResult{});
}

TEST_F(ReportTask, StoppedByTheSetEveryTaskEndsAsCancelledAndNothingIsLeftBehind) {
  CancellationToken own;
  start_reports(idle_client(), {node_faker("G", "N"), device_faker("D")}, Duration{3600, 0}, own);
  reports.abort_all();
  // Numbered 1 and 2: the first tasks of this set.
  std::set<std::string> ended;
  for (int i = 0; i < 2; ++i) ended.insert(std::get<TaskSet::Panic>(next_report_outcome()).description);
  EXPECT_EQ(ended, (std::set<std::string>{"task 1 was cancelled", "task 2 was cancelled"}));
  // The engine is gone: no listener is left on the notification, and neither a signal nor a
  // cancellation touches what it held (the sanitizer builds would see it).
  EXPECT_EQ(waiters(), 0u);
  signal_rebirth();
  own.cancel();
  asio::post(executor, asio::use_future([] {})).get();
}

}  // namespace
}  // namespace radaz_ivozo::test_support
