// A broker that stops reading (suspended): the program's publishers wait for room instead of
// piling messages up, its memory stays bounded, and once the broker reads again everything
// that was queued arrives in order and data goes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "robustness.hpp"
#include "sparkplug_b.pb.h"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"

namespace radaz_ivozo::test_support {
namespace {

using SpbPayload = org::eclipse::tahu::protobuf::Payload;

// Ten nodes of ten devices with fifty metrics each, every 10 ms: some 4 MB of payloads a
// second, far more than queues of 100 messages per node hold.
constexpr int kNodes = 10;
constexpr int kDevices = 10;
constexpr int kMetrics = 50;
constexpr auto kStall = 4s;

// Sequence numbers of every entity of node N0, in the order they reached the observer.
std::map<std::string, std::vector<std::uint64_t>> sequences(const MosquittoObserver& observer) {
  std::map<std::string, std::vector<std::uint64_t>> seqs;
  for (const auto& m : observer.messages()) {
    if (m.topic.find("/NDEATH/") != std::string::npos) continue;  // the will: seq 0, published at the end
    SpbPayload payload;
    EXPECT_TRUE(payload.ParseFromArray(m.payload.data(), int(m.payload.size())));
    // spBv1.0/G/<type>/N0[/device]: the entity is what follows the message type.
    std::string entity = m.topic.substr(m.topic.find('/', 10) + 1);
    seqs[entity].push_back(payload.seq());
  }
  return seqs;
}

std::size_t received(const MosquittoObserver& observer) { return observer.messages().size(); }

TEST(StalledBroker, PublishersWaitWithBoundedMemoryAndEverythingResumes) {
  TempDir dir;
  std::string schema = dir.write("stall.toml", group_schema(kNodes, kDevices, kMetrics));
  MosquittoBroker broker(0, "max_queued_messages 0\n");
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/G/+/N0/#");
  auto program = start_program(against(broker.port(), "10ms", {schema}));

  ASSERT_TRUE(program->wait_for_output("subscribe success: ", 10s)) << program->out();
  // Well into the run (over a hundred report cycles) before the reference reading.
  ASSERT_TRUE(eventually([&] { return received(observer) >= 1500; }, 20s)) << received(observer);
  auto before = resident_kib(program->pid());
  ASSERT_TRUE(before);

  std::vector<long> during;
  std::size_t received_at_resume = 0;
  {
    ::kill(broker.pid(), SIGSTOP);
    ResumeOnExit resume(broker.pid());
    auto until = std::chrono::steady_clock::now() + kStall;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);  // the outage goes on; a reading every 200 ms of it
      auto r = resident_kib(program->pid());
      ASSERT_TRUE(r) << "the program ended while the broker was suspended";
      during.push_back(*r);
    }
    received_at_resume = received(observer);
  }
  // Data goes on: the backlog arrives and then fresh messages.
  ASSERT_TRUE(eventually([&] { return received(observer) >= received_at_resume + 2000; }, 20s))
      << received(observer) - received_at_resume << " messages since the broker resumed";

  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(20s), 0) << program->err();
  // A report task still waiting for room when the signal ends the connection is told that
  // the client closed; nothing else may fail.
  EXPECT_THAT(program->lines_starting("task "),
              ::testing::Each(::testing::MatchesRegex(
                  "task exit with error: send (DDATA|DBIRTH) payload error: client closed: event loop dropped")));
  // A few seconds of silence are no reason to drop the connection.
  EXPECT_EQ(program->count_lines("poll message error: "), 0u);

  // Nothing was dropped or reordered on the way: each entity's sequence numbers follow on
  // one another across the stall (the publishers waited).
  auto seqs = sequences(observer);
  EXPECT_EQ(seqs.size(), std::size_t(1 + kDevices));
  for (const auto& [entity, values] : seqs) {
    for (std::size_t i = 1; i < values.size(); ++i) {
      ASSERT_EQ(values[i], (values[i - 1] + 1) % 256) << entity << " message " << i;
    }
  }

  std::cout << "resident KiB before the stall " << *before << ", every 200 ms of it:";
  for (long r : during) std::cout << ' ' << r;
  std::cout << '\n';
  // Bounded: queues of 100 messages and one write batch per node, nothing growing with the
  // length of the stall. Unbounded queues would gain about 4 MB a second here.
  if (!kResidentMemoryMeaningful) return;
  long peak = *std::max_element(during.begin(), during.end());
  EXPECT_LE(peak, *before + 16 * 1024) << "before " << *before;
  long mid = during[during.size() / 2];
  EXPECT_LE(during.back(), mid + 2048) << "still growing at the end of the stall";
}

// "Queue full" means the same in both modes: a publish found its node's queue full. The
// default mode then waits for room, the 3.0 mode leaves that round out; both count it.
TEST(StalledBroker, AFullQueueIsCountedInBothModes) {
  for (const char* mode : {"", "--sparkplug3"}) {
    SCOPED_TRACE(*mode != '\0' ? mode : "default mode");
    TempDir dir;
    // Some 4 MB a second: the socket's buffers fill within seconds, then the queue.
    std::string schema = dir.write("stall.toml", group_schema(1, kDevices, 4 * kMetrics));
    MosquittoBroker broker(0, "max_queued_messages 0\n");
    std::vector<std::string> more = {"--stats", "1s"};
    if (*mode != '\0') more.push_back(mode);
    more.push_back(schema);
    auto program = start_program(against(broker.port(), "10ms", std::move(more)));
    ASSERT_TRUE(program->wait_for_output("subscribe success: ", 10s)) << program->out();

    ::kill(broker.pid(), SIGSTOP);
    ResumeOnExit resume(broker.pid());
    // The figures' lines go to standard error.
    static const std::regex counted("stats .*\\| queue full [1-9][\\d,]*, .*");
    auto counted_full = [&program] {
      std::istringstream err(program->err());
      for (std::string line; std::getline(err, line);) {
        if (std::regex_match(line, counted)) return true;
      }
      return false;
    };
    EXPECT_TRUE(eventually(counted_full, 30s, 200ms)) << program->err();
    resume.resume();

    program->send_signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(20s), 0) << program->err();
  }
}

}  // namespace
}  // namespace radaz_ivozo::test_support
