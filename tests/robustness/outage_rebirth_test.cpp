// A broker outage long enough to fill a node's request queue: every report task then waits
// for room when the connection comes back, and none is waiting for the rebirth signal. Each
// must still publish its birth on the new connection, or the host gets alias-only data it
// can never decode.

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <set>
#include <string>

#include "robustness.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"

namespace radaz_ivozo::test_support {
namespace {


constexpr int kDevices = 10;
// At one message per entity a second, eleven entities fill a queue of 100 in about 9 s.
constexpr auto kOutage = 12s;

std::set<std::string> born(const MosquittoObserver& observer) {
  std::set<std::string> entities;
  for (const auto& m : observer.messages())
    if (m.topic.starts_with("spBv1.0/G/NBIRTH/") || m.topic.starts_with("spBv1.0/G/DBIRTH/"))
      entities.insert(m.topic.substr(17));
  return entities;
}

std::unique_ptr<MosquittoObserver> births_observer(std::uint16_t port) {
  auto observer = std::make_unique<MosquittoObserver>(port);
  observer->subscribe("spBv1.0/G/NBIRTH/#");
  observer->subscribe("spBv1.0/G/DBIRTH/#");
  return observer;
}

TEST(OutageRebirth, EveryEntityIsBornAgainAfterAnOutageThatFilledTheQueue) {
  TempDir dir;
  MosquittoBroker broker(0, "max_queued_messages 0\n");
  auto observer = births_observer(broker.port());
  auto program = start_program(against(broker.port(), "1s", {dir.write("outage.toml", group_schema(1, kDevices, 2))}));
  const std::size_t entities = 1 + kDevices;
  ASSERT_TRUE(eventually([&] { return born(*observer).size() == entities; }, 10s)) << program->out();

  ::kill(broker.pid(), SIGKILL);
  broker.stop();  // reaps it
  std::this_thread::sleep_for(kOutage);
  // The program waits while the broker starts and the observer subscribes, so that no birth
  // of the new broker life goes unseen.
  program->send_signal(SIGSTOP);
  ResumeOnExit resume(program->pid());
  broker.start();
  observer = births_observer(broker.port());
  resume.resume();

  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G/NCMD/N0, qos: 0", 2, 10s)) << program->out();
  bool all = eventually([&] { return born(*observer).size() == entities; }, 10s);
  std::cout << "entities born after the reconnection: " << born(*observer).size() << " of " << entities << '\n';
  EXPECT_TRUE(all);

  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(10s), 0) << program->err();
  EXPECT_EQ(program->count_lines("task "), 0u) << program->out();
}

}  // namespace
}  // namespace radaz_ivozo::test_support
