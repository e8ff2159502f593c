// A slow name server, played by a preloaded getaddrinfo that takes seconds: the lookup must
// neither hold the program's exit nor use up the nodes' connect timeouts.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "robustness.hpp"
#include "support/mosquitto_broker.hpp"

namespace radaz_ivozo::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// `started`: the file that appears once a lookup has begun.
std::vector<std::string> slow_lookups(std::chrono::milliseconds delay, const std::string& started = "/dev/null") {
  // A sanitizer runtime wants to be loaded first; the preloaded library comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + REDODOD_LOOKUP_SHIM,
          "REDODOD_TEST_LOOKUP_DELAY_MS=" + std::to_string(delay.count()), "REDODOD_TEST_LOOKUP_STARTED=" + started,
          std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

TEST(SlowLookup, ASignalEndsTheProgramWhileALookupHangs) {
  TempDir dir;
  const std::string started = dir.file("lookup-started");
  auto program = start_program(
      against(test_support::free_loopback_port(), "1s", {dir.write("one.toml", group_schema(1, 1, 1))}),
      slow_lookups(30s, started));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 10s)) << program->out() << program->err();
  const auto signalled = Clock::now();
  program->send_signal(SIGINT);
  auto status = program->wait_exit(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::cout << "exit " << took.count() << " ms after SIGINT, with a 30 s lookup under way\n";
  ASSERT_EQ(status, 0) << program->err();
  // Waiting for the lookup would take the rest of its 30 s; an exit that does not wait is
  // well below 10 s even on a machine loaded many times over.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(program->count_lines("task "), 0u) << program->out();
}

TEST(SlowLookup, FiftyNodesConnectThoughEachLookupTakesASecond) {
  constexpr int kNodes = 50;
  TempDir dir;
  MosquittoBroker broker;
  auto program =
      start_program(against(broker.port(), "1s", {dir.write("fifty.toml", group_schema(kNodes, 0, 1))}), slow_lookups(1s));
  const auto started = Clock::now();
  bool all = program->wait_for_line("successfully connected", kNodes, 15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::cout << program->count_lines("successfully connected") << " of " << kNodes << " nodes connected in "
            << took.count() << " ms\n";
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(10s), 0) << program->err();
  EXPECT_TRUE(all) << program->out();
  EXPECT_EQ(program->count_lines("task "), 0u) << program->out();
}

}  // namespace
}  // namespace radaz_ivozo::test_support
