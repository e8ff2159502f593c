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

namespace radaz_ivozo::test_support {
namespace {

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

// Waits until every node has renewed its NCMD subscription `sessions` times and every node
// and device has announced itself on this broker life, by itself: a rebirth signal is never
// lost, whatever the report task was doing when it came.
void await_every_birth(test_support::ChildProcess& program, MosquittoObserver& observer, std::size_t sessions,
                       const std::string& when) {
  SCOPED_TRACE(when);
  auto resubscribed = [&] {
    for (int n = 0; n < kNodes; ++n)
      if (program.count_lines("subscribe success: spBv1.0/G/NCMD/N" + std::to_string(n) + ",") < sessions) return false;
    return true;
  };
  EXPECT_TRUE(eventually(resubscribed, 20s)) << "not every node renewed its subscription";
  auto all_born = [&] {
    Births b = births_of(observer);
    return b.node_bdseq.size() == std::size_t(kNodes) && b.devices.size() == std::size_t(kNodes * kDevices);
  };
  EXPECT_TRUE(eventually(all_born, 10s)) << births_of(observer).node_bdseq.size() << " nodes and "
                                         << births_of(observer).devices.size() << " devices were born";
}

// Five report cycles after the births, so that memory is read in the steady run, not in
// the storm's wake.
void settle(MosquittoObserver& observer) {
  const std::size_t data = observer.count("spBv1.0/G/DDATA/N0/D0");
  EXPECT_TRUE(observer.wait_for_topic("spBv1.0/G/DDATA/N0/D0", data + 5));
}

TEST(BrokerStorm, EveryNodeComesBackWithItsNextBdSeqAndMemorySettlesAfterEachRestart) {
  TempDir dir;
  std::string schema = dir.write("storm.toml", group_schema(kNodes, kDevices, 2));
  // No limit on what the broker holds for the observer: it must see every birth.
  MosquittoBroker broker(0, "max_queued_messages 0\n");
  auto observer = births_observer(broker.port());
  auto program = start_program(against(broker.port(), "200ms", {schema}));

  // Node id to the bdSeq of each of its NBIRTH messages, over all broker lives.
  std::map<std::string, std::vector<std::uint64_t>> bdseqs;
  auto collect = [&] {
    for (auto& [node, values] : births_of(*observer).node_bdseq)
      bdseqs[node].insert(bdseqs[node].end(), values.begin(), values.end());
  };
  await_every_birth(*program, *observer, 1, "first connection");
  ASSERT_FALSE(HasFailure());
  settle(*observer);
  auto baseline = resident_kib(program->pid());
  ASSERT_TRUE(baseline);
  std::vector<long> after_storm;

  for (int restart = 1; restart <= kRestarts; ++restart) {
    collect();
    observer.reset();
    std::size_t errors_before = program->count_lines("poll message error: ");
    ::kill(broker.pid(), SIGKILL);
    broker.stop();  // reaps it
    // Every node has lost its connection before the broker comes back.
    ASSERT_TRUE(eventually(
        [&] { return program->count_lines("poll message error: ") >= errors_before + kNodes; }, 10s))
        << "restart " << restart;
    // The program waits while the broker starts and the observer subscribes, so that no
    // birth of the new broker life goes unseen; the broker is down meanwhile either way.
    program->send_signal(SIGSTOP);
    ResumeOnExit resume(program->pid());
    broker.start();
    observer = births_observer(broker.port());
    resume.resume();

    await_every_birth(*program, *observer, std::size_t(restart + 1), "restart " + std::to_string(restart));
    ASSERT_FALSE(HasFailure());
    settle(*observer);
    auto resident = resident_kib(program->pid());
    ASSERT_TRUE(resident);
    after_storm.push_back(*resident);
  }
  // Data flows again on the last broker life.
  ASSERT_TRUE(observer->wait_for_topic("spBv1.0/G/DDATA/N0/D0", 2));

  collect();
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(20s), 0) << program->err();
  EXPECT_EQ(program->count_lines("successfully connected"), std::size_t(kNodes));
  EXPECT_EQ(program->count_lines("subscribe success: "), std::size_t(kNodes * (kRestarts + 1)));
  EXPECT_EQ(program->count_lines("task "), 0u);
  // Every lost connection and refused attempt is told in plain words.
  for (const auto& line : program->lines_starting("poll message error: ")) {
    std::string what = line.substr(20);
    EXPECT_TRUE(what == "connection refused" || what == "connection reset by peer" ||
                what == "connection closed by server" || what == "connection closed by server (broken pipe)")
        << line;
  }

  // Each NBIRTH of a node carries the next bdSeq: 0, 1, 2, ... with none skipped or repeated.
  ASSERT_EQ(bdseqs.size(), std::size_t(kNodes));
  for (const auto& [node, values] : bdseqs) {
    ASSERT_GE(values.size(), std::size_t(kRestarts + 1)) << node;
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i) << node;
  }
  std::cout << "resident KiB: baseline " << *baseline << ", after each restart:";
  for (long r : after_storm) std::cout << ' ' << r;
  std::cout << '\n';
  // Back near its level: no growth from storm to storm beyond allocator slack.
  long bound = *baseline + std::max(*baseline / 4, 4096L);
  for (std::size_t i = 0; kResidentMemoryMeaningful && i < after_storm.size(); ++i)
    EXPECT_LE(after_storm[i], bound) << "after restart " << i + 1 << ", baseline " << *baseline;
}

}  // namespace
}  // namespace radaz_ivozo::test_support
