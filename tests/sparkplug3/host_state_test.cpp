/*
 * Checks the parsing of a host's STATE message and the clock that orders those messages.
 * parse_host_state takes JSON text and yields either the online flag with its timestamp or an
 * error whose to_line names the fault, most of them with a byte offset. HostClock::accept answers
 * whether a timestamp is no older than the newest it has taken, tested first from one thread and
 * then from four at once.
 */
#include "sparkplug3/host_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace radaz_ivozo::sparkplug3 {
namespace {

TEST(HostState, ReadsOnlineAndTimestampAndSkipsOtherKeys) {
  struct Case {
    const char* payload;
    HostState expected;
  };
  const Case cases[] = {
      {R"({"online":true,"timestamp":1700000000000})", {true, 1700000000000}},
      {R"( { "timestamp" : 5 , "online" : false } )", {false, 5}},
      // Keys of later drafts, and values of every JSON kind, are skipped.
      {R"({"online":true,"timestamp":7,"bd_seq":3,"client_id":"h\"1\u00e9","x":[1,-2.5e3,{"y":null}],"z":{}})",
       {true, 7}},
      {"{\"online\":true,\n\"timestamp\":0}\n", {true, 0}},
  };
  // Each payload is parsed on its own; a failure prints the parser's error line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto state = parse_host_state(c.payload);
    ASSERT_TRUE(state.has_value()) << state.error().to_line();
    EXPECT_EQ(*state, c.expected);
  }
}

TEST(HostState, RejectsWhatIsNotAStateMessage) {
  struct Case {
    std::string payload;
    const char* message;
  };
  // Offsets point at the start of the offending token. In the fifth case "online": ends at byte 9,
  // so "yes" is at 10; in the timestamp cases "timestamp": ends at 26, so the value is at 27.
  const Case cases[] = {
      {"", "invalid STATE payload: empty"},
      {"ONLINE", "invalid STATE payload: expected a JSON object at byte 0"},
      {R"({"timestamp":1})", "invalid STATE payload: no \"online\""},
      {R"({"online":true})", "invalid STATE payload: no \"timestamp\""},
      {R"({"online":"yes","timestamp":1})", "invalid STATE payload: \"online\" is not a boolean at byte 10"},
      {R"({"online":true,"timestamp":-1})",
       "invalid STATE payload: \"timestamp\" is not a non-negative integer at byte 27"},
      {R"({"online":true,"timestamp":1.5})",
       "invalid STATE payload: \"timestamp\" is not a non-negative integer at byte 27"},
      {R"({"online":true,"timestamp":99999999999999999999})",
       "invalid STATE payload: \"timestamp\" is not a non-negative integer at byte 27"},
      {R"({"online":true,"timestamp":1} x)", "invalid STATE payload: text after the object at byte 30"},
      {R"({"online":true,"timestamp":1)", "invalid STATE payload: expected ',' or '}' at byte 28"},
      {R"({"online":true,"x":[1,)", "invalid STATE payload: invalid value of \"x\" at byte 22"},
      {std::string(R"({"x":)") + std::string(100, '[') + std::string(100, ']') + "}",
       "invalid STATE payload: invalid value of \"x\" at byte 38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto state = parse_host_state(c.payload);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().to_line(), c.message);
  }
}

// Equal timestamps are accepted, older ones are refused, and a refusal does not lower the newest
// value.
TEST(HostClock, AcceptsTheNewestAndEqualAndDropsOlder) {
  HostClock clock;
  EXPECT_TRUE(clock.accept(10));
  EXPECT_TRUE(clock.accept(10));  // the same message seen by another node
  EXPECT_FALSE(clock.accept(9));
  EXPECT_TRUE(clock.accept(20));
  EXPECT_FALSE(clock.accept(10));
}

TEST(HostClock, KeepsTheNewestUnderManyThreads) {
  HostClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock, t] {
      // Thread t feeds i*4+t, so together the threads give every value from 0 to 39999 exactly
      // once; thread 3 gives the highest, 39999 at i=9999.
      for (int i = 0; i < 10'000; ++i) clock.accept(i * 4 + t);
    });
  }
  for (auto& thread : threads) thread.join();
  // Whatever the interleaving, the newest kept must be 39999, so 39998 is older and refused while
  // 39999 is equal and accepted.
  EXPECT_FALSE(clock.accept(39'998));
  EXPECT_TRUE(clock.accept(39'999));
}

}  // namespace
}  // namespace radaz_ivozo::sparkplug3
