// Servers that are not brokers: a loopback TCP server that answers the CONNECT with bytes
// that are no MQTT, or with nothing at all. The program says what went wrong in plain words,
// paces its reconnection attempts, never crashes and still ends with status 0 on SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "robustness.hpp"

namespace radaz_ivozo::robustness {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An HTTP server's answer: read as MQTT, a PUBACK with invalid flags and 84 bytes of body.
const std::string_view kHttpAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "Bad Request";

// CONNACK: no session present, reason Success, no properties.
const Bytes kConnAck{0x20, 0x03, 0x00, 0x00, 0x00};

// Accepts connections on 127.0.0.1 one after another and runs `script` on each, from its own
// thread. Remembers when each connection was accepted.
class FakeServer {
 public:
  using Script = std::function<void(FakeServer&, int fd, std::size_t index)>;

  explicit FakeServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("fake server cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

  // Reads what the client sends (its CONNECT) until something arrived or the time is up.
  void read_some(int fd, std::chrono::milliseconds timeout = 2s) { read(fd, timeout, true); }
  // Reads until the client closes the connection, the time is up or the server stops.
  void read_until_closed(int fd, std::chrono::milliseconds timeout = 5s) { read(fd, timeout, false); }
  static void write_all(int fd, const Bytes& data) {
    for (std::size_t done = 0; done < data.size();) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += std::size_t(n);
    }
  }

 private:
  void serve() {
    for (std::size_t index = 0; !stopping_; ) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back(Clock::now());
      }
      script_(*this, fd, index++);
      ::close(fd);
    }
  }

  void read(int fd, std::chrono::milliseconds timeout, bool stop_at_data) {
    auto deadline = Clock::now() + timeout;
    char buffer[4096];
    while (!stopping_ && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || stop_at_data) return;
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> accepted_;
  std::thread thread_;
};

class FakeServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::ChildProcess> run(std::uint16_t port) {
    return start_program(dir_.write("one.toml", group_schema(1, 1, 2)), port, "200ms");
  }
  // SIGTERM, exit status 0, and standard output.
  static std::string terminate(test_support::ChildProcess& program) {
    program.send_signal(SIGTERM);
    auto status = program.wait_exit(10s);
    EXPECT_EQ(status, 0) << program.err();
    return program.out();
  }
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
    FakeServer server([&](FakeServer& s, int fd, std::size_t) {
      s.read_some(fd);
      FakeServer::write_all(fd, c.answer);
    });
    auto program = run(server.port());
    ASSERT_TRUE(eventually([&] { return !server.accepted().empty(); }, 5s));
    // Longer than a few reconnection pauses and a report interval: nothing is retried and
    // nothing is said before the signal.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_lines(program->out(), "task "), 0u);
    std::string out = terminate(*program);
    EXPECT_EQ(server.accepted().size(), 1u);
    auto failures = lines_starting(out, "task exit with error: fetch mqtt event error: ");
    ASSERT_EQ(failures.size(), 1u) << out;
    EXPECT_THAT(failures[0], ::testing::MatchesRegex(std::string("task exit with error: fetch mqtt event error: ") +
                                                     c.described));
    EXPECT_EQ(count_lines(out, "successfully connected"), 0u);
    EXPECT_EQ(count_lines(out, "poll message error: "), 0u);
  }
}

// A server that takes the connection and never answers: the CONNACK wait is bounded.
TEST_F(FakeServerTest, ASilentServerEndsTheFirstConnectionAtTheConnectTimeout) {
  FakeServer server([](FakeServer& s, int fd, std::size_t) { s.read_until_closed(fd, 30s); });
  auto program = run(server.port());
  ASSERT_TRUE(eventually([&] { return !server.accepted().empty(); }, 5s));
  std::this_thread::sleep_for(11s);
  std::string out = terminate(*program);
  EXPECT_EQ(server.accepted().size(), 1u);
  EXPECT_THAT(lines_starting(out, "task exit with error: fetch mqtt event error: "),
              ::testing::ElementsAre("task exit with error: fetch mqtt event error: connect timeout"))
      << out;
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
  FakeServer server([&](FakeServer& s, int fd, std::size_t index) {
    s.read_some(fd);
    Bytes answer = kConnAck;
    const Bytes& tail = garbage[index % garbage.size()].bytes;
    answer.insert(answer.end(), tail.begin(), tail.end());
    FakeServer::write_all(fd, answer);
    s.read_until_closed(fd, 2s);
  });
  auto program = run(server.port());
  ASSERT_TRUE(eventually([&] { return server.accepted().size() >= 2 * garbage.size() + 1; }, 20s))
      << server.accepted().size() << " connections\n" << program->out();
  std::string out = terminate(*program);

  EXPECT_EQ(count_lines(out, "successfully connected"), 1u);
  EXPECT_EQ(count_lines(out, "task "), 0u) << out;
  auto errors = lines_starting(out, "poll message error: ");
  ASSERT_GE(errors.size(), 2 * garbage.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_THAT(errors[i], ::testing::MatchesRegex(std::string("poll message error: ") +
                                                   garbage[i % garbage.size()].described));
  }
  // Attempts follow one another after the fixed pause: never sooner, and not much later.
  auto accepted = server.accepted();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < accepted.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(accepted[i] - accepted[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GE(gaps.front(), 95.0);
  EXPECT_LE(gaps[gaps.size() / 2], 400.0);
}

}  // namespace
}  // namespace radaz_ivozo::robustness
