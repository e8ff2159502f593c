// Servers that are not brokers: a loopback TCP server that answers the CONNECT with bytes
// that are no MQTT, or with nothing at all. The program says what went wrong in plain words,
// paces its reconnection attempts, never crashes and still ends with status 0 on SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "robustness.hpp"
#include "support/scripted_broker.hpp"

namespace radaz_ivozo::test_support {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An HTTP server's answer: read as MQTT, a PUBACK with invalid flags and 84 bytes of body.
const std::string_view kHttpAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "Bad Request";

class FakeServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::ChildProcess> run(std::uint16_t port, std::vector<std::string> options = {}) {
    options.push_back(dir_.write("one.toml", group_schema(1, 1, 2)));
    return start_program(against(port, "200ms", std::move(options)));
  }
  // SIGTERM and exit status 0; standard output is then complete.
  static void terminate(ChildProcess& program) {
    program.send_signal(SIGTERM);
    auto status = program.wait_exit(10s);
    EXPECT_EQ(status, 0) << program.err();
  }
  // A server that answers every connection, as many as come, until the test ends.
  static constexpr Serving kEveryConnection{std::nullopt, 1min};
  TempDir dir_;
};

struct FirstAnswer {
  const char* name;
  Bytes answer;            // sent after the CONNECT; the server then closes
  const char* described;   // the client's description, as a regular expression
};

// When the very first connection fails the connection task ends at once, without retrying,
// and its error is reported only after the signal.
TEST_F(FakeServerTest, AFirstConnectionThatFailsEndsTheConnectionTaskWithItsReasonAfterTheSignal) {
  const FirstAnswer cases[] = {
      {"an HTTP error page", bytes(kHttpAnswer),
       "malformed packet: invalid fixed header flags 0x08 on [A-Z]+"},
      {"zeros", Bytes(8, 0x00), "malformed packet: reserved packet type 0"},
      {"a SUBACK", {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}, "protocol error: expected CONNACK, received .+"},
      {"a length beyond four bytes", {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "malformed packet: remaining length longer than four bytes"},
      {"a packet beyond 1 MiB", {0x20, 0xFF, 0xFF, 0xFF, 0x7F}, "packet too large: [0-9]+ bytes, limit 1048576 bytes"},
      {"nothing, then the end of the connection", {}, "connection closed by server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker server(
        [&](Peer& peer, std::size_t) {
          peer.read_packet(2s);
          peer.send(c.answer);
        },
        kEveryConnection);
    auto program = run(server.port());
    ASSERT_TRUE(eventually([&] { return !server.accepted().empty(); }, 5s));
    // Negative window, longer than a few reconnection pauses and a report interval: nothing
    // is retried and nothing is said before the signal.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(program->count_lines("task "), 0u);
    terminate(*program);
    EXPECT_EQ(server.accepted().size(), 1u);
    auto failures = program->lines_starting("task exit with error: fetch mqtt event error: ");
    ASSERT_EQ(failures.size(), 1u) << program->out();
    EXPECT_THAT(failures[0], ::testing::MatchesRegex(std::string("task exit with error: fetch mqtt event error: ") +
                                                     c.described));
    EXPECT_EQ(program->count_lines("successfully connected"), 0u);
    EXPECT_EQ(program->count_lines("poll message error: "), 0u);
  }
}

// A server that takes the connection and never answers: the CONNACK wait is bounded, and
// the program is the one that gives up.
TEST_F(FakeServerTest, ASilentServerEndsTheFirstConnectionAtTheConnectTimeout) {
  std::atomic<bool> closed_by_client = false;
  ScriptedBroker server([&](Peer& peer, std::size_t) { closed_by_client = peer.wait_closed(30s); }, kEveryConnection);
  auto program = run(server.port(), {"--connect-timeout", "300ms"});
  ASSERT_TRUE(eventually([&] { return closed_by_client.load(); }, 10s)) << program->out();
  terminate(*program);
  EXPECT_EQ(server.accepted().size(), 1u);
  EXPECT_THAT(program->lines_starting("task exit with error: fetch mqtt event error: "),
              ::testing::ElementsAre("task exit with error: fetch mqtt event error: connect timeout"))
      << program->out();
}

// After a first good session, garbage is a connection error like any other: described,
// followed by a pause of about 100 ms and a new attempt, as often as it happens.
TEST_F(FakeServerTest, GarbageAfterTheFirstConnectionIsReportedAndTheClientReconnectsAtAPacedRate) {
  struct Garbage {
    Bytes bytes;
    const char* described;
  };
  const std::vector<Garbage> garbage = {
      {Bytes(4, 0x00), "malformed packet: reserved packet type 0"},
      {bytes(kHttpAnswer), "malformed packet: invalid fixed header flags 0x08 on [A-Z]+"},
      {{0x10, 0x00}, "protocol error: CONNECT packet from the server"},
      {{0x20, 0x03, 0x00, 0x00, 0x00}, "protocol error: second CONNACK"},
      {{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "malformed packet: remaining length longer than four bytes"},
  };
  ScriptedBroker server(
      [&](Peer& peer, std::size_t index) {
        peer.read_packet(2s);
        Bytes answer = connack();
        const Bytes& tail = garbage[index % garbage.size()].bytes;
        answer.insert(answer.end(), tail.begin(), tail.end());
        peer.send(answer);
        peer.wait_closed(2s);
      },
      kEveryConnection);
  auto program = run(server.port());
  ASSERT_TRUE(eventually([&] { return server.accepted().size() >= 2 * garbage.size() + 1; }, 20s))
      << server.accepted().size() << " connections\n" << program->out();
  terminate(*program);

  EXPECT_EQ(program->count_lines("successfully connected"), 1u);
  EXPECT_EQ(program->count_lines("task "), 0u) << program->out();
  auto errors = program->lines_starting("poll message error: ");
  ASSERT_GE(errors.size(), 2 * garbage.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_THAT(errors[i], ::testing::MatchesRegex(std::string("poll message error: ") +
                                                   garbage[i % garbage.size()].described));
  }
  // Attempts follow one another after the fixed pause of 100 ms: not sooner, and not much
  // later. The times are the server thread's, taken when it wakes for each connection: a
  // late wake-up shortens the next gap by as much, so the typical gap carries the bounds and
  // the shortest one only has to show that a pause was kept (no pause: a millisecond or two).
  auto accepted = server.accepted();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < accepted.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(accepted[i] - accepted[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GE(gaps.front(), 50.0);
  EXPECT_GE(gaps[gaps.size() / 2], 95.0);
  EXPECT_LE(gaps[gaps.size() / 2], 400.0);
}

}  // namespace
}  // namespace radaz_ivozo::test_support
