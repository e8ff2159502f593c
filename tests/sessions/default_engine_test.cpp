// A node's engine in the default mode against a scripted broker: its connection (progress
// lines, the NCMD subscription, rebirth commands, the pause and reconnection, what ends it)
// and its entities' reports (births, data every interval, a full queue, each entity's own
// outcome).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "lib/output.hpp"
#include "session_fixture.hpp"
#include "stats/counters.hpp"
#include "support/eventually.hpp"
#include "support/scripted_broker.hpp"

namespace radaz_ivozo::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr Duration kHour{3600, 0};

// What the code under test printed, once the output's writer thread has got it out, without
// the lines that name a birth's metrics.
std::string captured_stdout() {
  flush_output(std::chrono::seconds(5));
  const std::string all = ::testing::internal::GetCapturedStdout();
  std::string kept;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    if (all.compare(at, 6, "name: ") != 0) kept.append(all, at, end - at);
    at = end;
  }
  return kept;
}

std::string topic_of(const Packet& publish) {
  std::size_t length = std::size_t(publish.body[0]) << 8 | publish.body[1];
  return std::string(publish.body.begin() + 2, publish.body.begin() + 2 + std::ptrdiff_t(length));
}

// A node that cannot make a payload: a bare start with a unit makes every timestamp fail.
fake_spb::NodeDeviceFaker broken_node() { return node_faker("G", "N", timestamps(fake_json::TimestampInterval::Unit::Seconds)); }

class DefaultEngine : public SessionTest {
 protected:
  // Starts the engine against the scripted broker and takes its CONNECT.
  void connect(fake_spb::NodeGroup group, Duration interval = kHour) {
    start_default(broker.port(), std::move(group), interval);
    broker.accept();
    ASSERT_EQ(broker.peer().read().type(), 1);  // CONNECT
  }

  // CONNACK, then the NCMD subscription; returns its packet id.
  std::uint16_t establish() {
    broker.peer().send(connack(0x00));
    Packet subscribe = broker.peer().expect(8);
    // packet id, no properties, the NCMD filter, options 0: QoS 0, No Local and Retain As
    // Published off, Retain Handling 0.
    const std::string filter = "spBv1.0/G/NCMD/N";
    Bytes expected{subscribe.body[0], subscribe.body[1], 0x00, 0x00, std::uint8_t(filter.size())};
    expected.insert(expected.end(), filter.begin(), filter.end());
    expected.push_back(0x00);
    EXPECT_EQ(subscribe.body, expected);
    return std::uint16_t(subscribe.body[0] << 8 | subscribe.body[1]);
  }

  std::string next_topic() { return topic_of(broker.peer().expect(3)); }

  // Stops the engine: every task left ends well, and the connection goes without a DISCONNECT.
  void cancel_and_expect_success(std::size_t tasks_left) {
    token.cancel();
    for (std::size_t i = 0; i < tasks_left; ++i) EXPECT_EQ(next_result(), TaskResult{});
    EXPECT_TRUE(broker.peer().wait_closed(5s));
  }

  // Stops the engine while the broker drains what is sent: an entity stopped while waiting
  // for room in the queue ends when that publish fails with the connection gone, the others
  // end well.
  void cancel_while_draining(std::size_t tasks) {
    std::thread drain([&] { broker.peer().wait_closed(5s); });
    token.cancel();
    for (TaskResult& reported : next_results(tasks)) {
      if (!reported) {
        EXPECT_EQ(reported.error().message(), "send DDATA payload error");
      }
    }
    drain.join();
  }

  ScriptedBroker broker;
};

TEST_F(DefaultEngine, AnnouncesTheSessionSubscribesAndBirthsOnNcmdForItsNode) {
  ::testing::internal::CaptureStdout();
  connect(group_of(node_faker("G", "N")));
  std::uint16_t id = establish();
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");

  broker.peer().send(suback(id, 0x01));
  // Other nodes, other types and a device topic of another node change nothing.
  broker.peer().send(publish("spBv1.0/G/NCMD/M"));
  broker.peer().send(publish("spBv1.0/G/NDATA/N", {1, 2, 3}));
  broker.peer().send(publish("spBv1.0/G/DCMD/N/D1"));
  broker.peer().send(publish("spBv1.0/G/NCMD/ N"));  // trimmed: counts
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");
  // Payload, namespace and group are not looked at.
  broker.peer().send(publish("spAv1.0/Other/NCMD/N/D9", {0xFF, 0x00}));
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");
  cancel_and_expect_success(2);

  EXPECT_EQ(captured_stdout(),
            "successfully connected\n"
            "subscribe success: spBv1.0/G/NCMD/N, qos: 1\n"
            "received rebirth cmd: spBv1.0/G/NCMD/ N\n"
            "received rebirth cmd: spAv1.0/Other/NCMD/N/D9\n");
}

TEST_F(DefaultEngine, PrintsARefusedSubscriptionAndGoesOn) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x80, "Unspecified"},          {0x83, "ImplementationSpecific"},
      {0x87, "NotAuthorized"},        {0x8F, "TopicFilterInvalid"},
      {0x91, "PkidInUse"},            {0x97, "QuotaExceeded"},
      {0x9E, "SharedSubscriptionsNotSupported"}, {0xA1, "SubscriptionIdNotSupported"},
      {0xA2, "WildcardSubscriptionsNotSupported"},
  };
  ::testing::internal::CaptureStdout();
  connect(group_of(node_faker("G", "N")));
  std::uint16_t id = establish();
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");
  for (auto [code, name] : cases) broker.peer().send(suback(id, code));
  // Still polling: an NCMD is still seen.
  broker.peer().send(publish("spBv1.0/G/NCMD/N"));
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");
  cancel_and_expect_success(2);

  std::string expected = "successfully connected\n";
  for (auto [code, name] : cases) expected += std::string("subscribe failed: ") + name + "\n";
  expected += "received rebirth cmd: spBv1.0/G/NCMD/N\n";
  EXPECT_EQ(captured_stdout(), expected);
}

TEST_F(DefaultEngine, TheConnectionEndsOnAnIncomingTopicItCannotReadAndTheEntityGoesOn) {
  const std::pair<std::string, Error> cases[] = {
      {"spBv1.0/G/\xFF/N", Error("topic not valid utf8", Error("invalid utf-8 sequence of 1 bytes from index 10"))},
      {"spBv1.0/G/NCMD/\xE2\x82", Error("topic not valid utf8", Error("incomplete utf-8 byte sequence from index 15"))},
      {"spBv1.0/G/NCMD/\xED\xA0\x80", Error("topic not valid utf8", Error("invalid utf-8 sequence of 1 bytes from index 15"))},
      {"spBv1.0/G/NCMD/\xF0\x9F\x98x", Error("topic not valid utf8", Error("invalid utf-8 sequence of 3 bytes from index 15"))},
      {"spBv1.0/G", Error("topic message type not found")},
      {"spBv1.0/G/ncmd/N", Error("unsupported message type: ncmd")},
  };
  for (const auto& [topic, error] : cases) {
    SCOPED_TRACE(topic);
    token = CancellationToken();
    connect(group_of(node_faker("G", "N")));
    establish();
    broker.peer().send(publish(topic));
    EXPECT_EQ(next_result(), TaskResult(std::unexpected(error)));
    // The node's own task ends only at the stop.
    token.cancel();
    EXPECT_EQ(next_result(), TaskResult{});
  }
}

TEST_F(DefaultEngine, ARefusedFirstConnectionEndsTheConnectionTask) {
  connect(group_of(node_faker("G", "N")));
  broker.peer().send(connack(0x87));
  EXPECT_EQ(next_result(), TaskResult(std::unexpected(Error(std::string("connect error: ") + mqtt::reason_code_name(mqtt::ReasonCode::NotAuthorized)))));
  token.cancel();
  EXPECT_EQ(next_result(), TaskResult{});
}

// No first connection: the connection task fails without retry, and each entity fails at its
// first interval, the client having closed.
TEST_F(DefaultEngine, NoBrokerAtStartEndsEveryTaskWithItsOwnError) {
  std::uint16_t port;
  {
    ScriptedBroker gone;  // a port that was just free
    port = gone.port();
  }
  start_default(port, group_of(node_faker("G", "N"), {"D"}), Duration{0, 1'000'000});
  std::multiset<std::string> messages;
  for (TaskResult& result : next_results(3)) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().cause(), nullptr);
    messages.insert(result.error().message());
  }
  EXPECT_EQ(messages, (std::multiset<std::string>{"fetch mqtt event error", "send DDATA payload error",
                                                  "send DDATA payload error"}));
}

TEST_F(DefaultEngine, ReconnectsAfterAPauseAndRenewsSubscriptionAndBirths) {
  ::testing::internal::CaptureStdout();
  connect(group_of(node_faker("G", "N")));
  establish();
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");

  broker.drop();
  const auto dropped = std::chrono::steady_clock::now();
  broker.accept();
  // The pause is fixed and comes before the next attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 90ms);
  ASSERT_EQ(broker.peer().read().type(), 1);
  // Births come after the new CONNACK and its subscription, not before.
  establish();
  EXPECT_EQ(next_topic(), "spBv1.0/G/NBIRTH/N");

  // A refused reconnection is fatal, with its own text.
  broker.drop();
  broker.accept();
  ASSERT_EQ(broker.peer().read().type(), 1);
  broker.peer().send(connack(0x87));
  EXPECT_EQ(next_result(),
            TaskResult(std::unexpected(Error(std::string("connection error: ") + mqtt::reason_code_name(mqtt::ReasonCode::NotAuthorized)))));
  token.cancel();
  EXPECT_EQ(next_result(), TaskResult{});

  std::string out = captured_stdout();
  EXPECT_THAT(out, StartsWith("successfully connected\npoll message error: "));
  EXPECT_EQ(out.find("successfully connected", 1), std::string::npos);
}

TEST_F(DefaultEngine, CancellationDuringThePauseEndsEveryTaskWithSuccess) {
  std::atomic<bool> lost{false};
  mqtt::Options o = options(broker.port());
  o.on_connection_error = [&lost](const Error&) { lost = true; };
  start_engine(std::move(o), group_of(node_faker("G", "N")), NodeSettings{.report_interval = kHour});
  broker.accept();
  ASSERT_EQ(broker.peer().read().type(), 1);
  establish();
  broker.drop();
  ASSERT_TRUE(eventually([&] { return lost.load(); }, 5s));
  token.cancel();
  EXPECT_EQ(next_result(), TaskResult{});
  EXPECT_EQ(next_result(), TaskResult{});
}

TEST_F(DefaultEngine, PublishesBirthsAfterTheConnectionAndDataEveryInterval) {
  connect(group_of(node_faker("G", "N"), {"D"}), Duration{0, 300'000'000});
  establish();
  // Both births, then data of both, one interval later.
  std::multiset<std::string> births{next_topic(), next_topic()};
  EXPECT_EQ(births, (std::multiset<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/D"}));
  std::multiset<std::string> data{next_topic(), next_topic()};
  EXPECT_EQ(data, (std::multiset<std::string>{"spBv1.0/G/NDATA/N", "spBv1.0/G/DDATA/N/D"}));
  cancel_and_expect_success(3);
}

TEST_F(DefaultEngine, EachEntityCountsItsIntervalFromItsOwnCycleAndARebirthRestartsIt) {
  const auto interval = 400ms;
  connect(group_of(node_faker("G", "N"), {"D"}), Duration{0, 400'000'000});
  establish();
  next_topic();
  next_topic();
  // Births at t0 for both; an NCMD for the node at about t0 + 200 ms: both publish births
  // again, and their data follow one interval after that, not after t0.
  // Negative window: nothing comes within the first half interval; the NCMD then falls inside it.
  EXPECT_TRUE(broker.peer().read_for(interval / 2).empty());
  const auto ncmd_at = std::chrono::steady_clock::now();
  broker.peer().send(publish("spBv1.0/G/NCMD/N"));
  std::multiset<std::string> seen{next_topic(), next_topic()};
  EXPECT_EQ(seen, (std::multiset<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/D"}));
  seen = {next_topic(), next_topic()};
  EXPECT_EQ(seen, (std::multiset<std::string>{"spBv1.0/G/NDATA/N", "spBv1.0/G/DDATA/N/D"}));
  EXPECT_GE(std::chrono::steady_clock::now() - ncmd_at, interval);
  cancel_and_expect_success(3);
}

TEST_F(DefaultEngine, AZeroIntervalPublishesBackToBackAndStillEndsOnCancellation) {
  connect(group_of(node_faker("G", "N")), Duration{0, 0});
  broker.peer().send(connack(0));
  int data = 0;
  while (data < 500) data += next_topic() == "spBv1.0/G/NDATA/N" ? 1 : 0;

  // Producing faster than the socket drains, the entity mostly waits for room in the queue.
  cancel_while_draining(2);
}

TEST_F(DefaultEngine, NothingIsBuiltBeforeTheFirstIntervalOrBirth) {
  // A payload would fail: none is built while no CONNACK comes.
  connect(group_of(broken_node()), kHour);
  token.cancel();
  EXPECT_EQ(next_results(2), (std::vector<TaskResult>{TaskResult{}, TaskResult{}}));
}

TEST_F(DefaultEngine, AnEntityThatFailsEndsAloneWithItsErrorAndTheOthersGoOn) {
  struct Case {
    const char* name;
    fake_spb::NodeDeviceFaker faker;
    bool birth;  // births after a CONNACK, else data at the interval (no CONNACK)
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
    token = CancellationToken();
    connect(group_of(std::move(c.faker), {"D"}), c.birth ? kHour : Duration{0, 20'000'000});
    if (c.birth) broker.peer().send(connack(0));
    TaskResult failed = next_result();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_NE(failed.error().cause(), nullptr);
    // The device's task and the connection are still running.
    EXPECT_EQ(tasks.join_next_for(100ms), std::nullopt);  // a negative window
    token.cancel();
    EXPECT_EQ(next_results(2), (std::vector<TaskResult>{TaskResult{}, TaskResult{}}));
  }
}

TEST_F(DefaultEngine, ARebirthWhileWaitingForRoomIsRememberedAndTheBirthIsTheNextMessage) {
  // The CONNACK comes late: data fill the queue meanwhile and the entities wait for room
  // when the connection asks for births. Each still publishes its birth, as its next message.
  stats::enable();
  const std::uint64_t full_before = stats::totals().queue_full;
  connect(group_of(node_faker("G", "N"), {"D"}), Duration{0, 1'000'000});
  ASSERT_TRUE(eventually([&] { return stats::totals().queue_full > full_before; }, 5s));
  broker.peer().send(connack(0));
  // Before the births: the queue's 100 data, the one that waited for room, and per entity at
  // most one more whose interval won the draw against the request.
  std::set<std::string> born;
  int before = 0;
  while (born.size() < 2 && before <= 104) {
    const std::string topic = next_topic();
    if (topic.find("BIRTH") != std::string::npos) {
      born.insert(topic);
    } else {
      ++before;
    }
  }
  EXPECT_EQ(born, (std::set<std::string>{"spBv1.0/G/NBIRTH/N", "spBv1.0/G/DBIRTH/N/D"}));
  EXPECT_LE(before, 104);

  cancel_while_draining(3);
}

// At a zero interval the entities are never waiting when an NCMD comes (they publish back to
// back, mostly waiting for room): each NCMD still gives one birth per entity.
TEST_F(DefaultEngine, AtAZeroIntervalEveryNcmdGivesOneBirthOfEachEntity) {
  constexpr int kNcmds = 3;
  connect(group_of(node_faker("G", "N"), {"D"}), Duration{0, 0});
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

  cancel_while_draining(3);
}

TEST_F(DefaultEngine, StoppedByTheSetEveryTaskEndsAsCancelledAndNothingIsLeftBehind) {
  CancellationToken own;
  start_default(broker.port(), group_of(node_faker("G", "N"), {"D"}), kHour, own);
  broker.accept();
  ASSERT_EQ(broker.peer().read().type(), 1);
  tasks.abort_all();
  // Numbered 1 to 3: the first tasks of this set, the connection first.
  std::set<std::string> ended;
  for (int i = 0; i < 3; ++i) ended.insert(std::get<TaskSet::Panic>(next_outcome()).description);
  EXPECT_EQ(ended, (std::set<std::string>{"task 1 was cancelled", "task 2 was cancelled", "task 3 was cancelled"}));
  // The engine is gone: a cancellation touches nothing it held (the sanitizer builds would
  // see it), and the connection is closed.
  own.cancel();
  asio::post(executor, asio::use_future([] {})).get();
  EXPECT_TRUE(broker.peer().wait_closed(5s));
}

}  // namespace
}  // namespace radaz_ivozo::test_support
