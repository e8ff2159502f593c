// The broker killed and restarted again and again under a group of a hundred nodes: every
// node comes back each time with its next bdSeq, and the program's memory settles back.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "robustness.hpp"
#include "sparkplug_b.pb.h"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"

namespace radaz_ivozo::robustness {
namespace {

using test_support::MosquittoBroker;
using test_support::MosquittoObserver;
using SpbPayload = org::eclipse::tahu::protobuf::Payload;

constexpr int kNodes = 100;
constexpr int kDevices = 5;
constexpr int kRestarts = 10;

// Births seen on one broker life: node id to the bdSeq of each NBIRTH, and the devices.
struct Births {
  std::map<std::string, std::vector<std::uint64_t>> node_bdseq;
  std::set<std::string> devices;
  std::size_t device_births = 0;
};

Births births_of(const MosquittoObserver& observer) {
  Births births;
  for (const auto& m : observer.messages()) {
    if (m.topic.starts_with("spBv1.0/G/NBIRTH/")) {
      SpbPayload payload;
      EXPECT_TRUE(payload.ParseFromArray(m.payload.data(), int(m.payload.size())));
      std::uint64_t bdseq = ~0ull;
      for (const auto& metric : payload.metrics())
        if (metric.name() == "bdSeq") bdseq = metric.long_value();
      births.node_bdseq[m.topic.substr(17)].push_back(bdseq);
    } else if (m.topic.starts_with("spBv1.0/G/DBIRTH/")) {
      births.devices.insert(m.topic.substr(17));
      ++births.device_births;
    }
  }
  return births;
}

std::unique_ptr<MosquittoObserver> births_observer(std::uint16_t port) {
  auto observer = std::make_unique<MosquittoObserver>(port);
  observer->subscribe("spBv1.0/G/NBIRTH/#");
  observer->subscribe("spBv1.0/G/DBIRTH/#");
  observer->subscribe("spBv1.0/G/DDATA/N0/D0");
  return observer;
}

// Waits until every node and device has announced itself on this broker life, then checks
// that each node did so once, with bdSeq `expected_bdseq`.
void expect_every_birth(const MosquittoObserver& observer, std::uint64_t expected_bdseq, const std::string& when) {
  SCOPED_TRACE(when);
  bool all = eventually(
      [&] {
        Births b = births_of(observer);
        return b.node_bdseq.size() == std::size_t(kNodes) && b.devices.size() == std::size_t(kNodes * kDevices);
      },
      20s);
  Births births = births_of(observer);
  ASSERT_TRUE(all) << births.node_bdseq.size() << " nodes and " << births.devices.size() << " devices were born";
  for (const auto& [node, values] : births.node_bdseq)
    EXPECT_EQ(values, std::vector<std::uint64_t>{expected_bdseq}) << node;
  EXPECT_EQ(births.device_births, std::size_t(kNodes * kDevices));
}

TEST(BrokerStorm, EveryNodeComesBackWithItsNextBdSeqAndMemorySettlesAfterEachRestart) {
  TempDir dir;
  std::string schema = dir.write("storm.toml", group_schema(kNodes, kDevices, 2));
  // No limit on what the broker holds for the observer: it must see every birth.
  MosquittoBroker broker(0, "max_queued_messages 0\n");
  auto observer = births_observer(broker.port());
  auto program = start_program(schema, broker.port(), "200ms");

  ASSERT_NO_FATAL_FAILURE(expect_every_birth(*observer, 0, "first connection"));
  std::this_thread::sleep_for(1s);
  auto baseline = resident_kib(program->pid());
  ASSERT_TRUE(baseline);
  std::vector<long> after_storm;

  for (int restart = 1; restart <= kRestarts; ++restart) {
    observer.reset();
    std::size_t errors_before = count_lines(program->out(), "poll message error: ");
    ::kill(broker.pid(), SIGKILL);
    broker.stop();  // reaps it
    // Every node has lost its connection before the broker comes back.
    ASSERT_TRUE(eventually(
        [&] { return count_lines(program->out(), "poll message error: ") >= errors_before + kNodes; }, 10s))
        << "restart " << restart;
    // The program waits while the broker starts and the observer subscribes, so that no
    // birth of the new broker life goes unseen; the broker is down meanwhile either way.
    program->send_signal(SIGSTOP);
    ResumeOnExit resume(program->pid());
    broker.start();
    observer = births_observer(broker.port());
    resume.resume();

    ASSERT_NO_FATAL_FAILURE(expect_every_birth(*observer, std::uint64_t(restart), "restart " + std::to_string(restart)));
    std::this_thread::sleep_for(1s);
    auto resident = resident_kib(program->pid());
    ASSERT_TRUE(resident);
    after_storm.push_back(*resident);
  }
  // Data flows again on the last broker life.
  ASSERT_TRUE(eventually(
      [&] {
        auto m = observer->messages();
        return std::count_if(m.begin(), m.end(), [](const auto& x) { return x.topic == "spBv1.0/G/DDATA/N0/D0"; }) >= 2;
      },
      5s));

  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(20s), 0) << program->err();
  std::string out = program->out();
  EXPECT_EQ(count_lines(out, "successfully connected"), std::size_t(kNodes));
  EXPECT_EQ(count_lines(out, "subscribe success: "), std::size_t(kNodes * (kRestarts + 1)));
  EXPECT_EQ(count_lines(out, "task "), 0u);
  // Every lost connection and refused attempt is told in plain words.
  for (const auto& line : lines_starting(out, "poll message error: ")) {
    std::string what = line.substr(20);
    EXPECT_TRUE(what == "connection refused" || what == "connection reset by peer" ||
                what == "connection closed by server" || what == "connection closed by server (broken pipe)")
        << line;
  }

  std::cout << "resident KiB: baseline " << *baseline << ", after each restart:";
  for (long r : after_storm) std::cout << ' ' << r;
  std::cout << '\n';
  // Back near its level: no growth from storm to storm beyond allocator slack.
  long bound = *baseline + std::max(*baseline / 4, 4096L);
  for (std::size_t i = 0; i < after_storm.size(); ++i)
    EXPECT_LE(after_storm[i], bound) << "after restart " << i + 1 << ", baseline " << *baseline;
}

}  // namespace
}  // namespace radaz_ivozo::robustness
