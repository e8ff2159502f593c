// The metrics endpoint against plain sockets: what it answers, and that clients which never
// finish a request neither hold up a scrape nor stay connected.

#include "stats/metrics_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

namespace radaz_ivozo::stats {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A collectable that always reports one counter, test_total, at 7. kBody is its text exposition,
// the body every /metrics answer must carry.
class OneCounter : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families;
    families.push_back({"test_total", "A test", prometheus::MetricType::Counter, {}});
    // emplace_back adds a default metric with no labels, whose counter value is then set.
    families.back().metric.emplace_back().counter.value = 7;
    return families;
  }
};

const std::string kBody = "# HELP test_total A test\n# TYPE test_total counter\ntest_total 7\n";

// A blocking loopback client; every wait bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connected_ stays false when the socket or the connect fails; tests assert on it before
    // sending.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
  // would end the whole test process. All bytes must go out in this one call.
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // What arrives until the server closes the connection, or until `timeout`; `closed` tells.
  std::string read_to_end(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // The time left is recomputed each round, so the total wait never exceeds `timeout` however
      // many reads arrive.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // A timeout or a poll failure ends the read with the connection reported as still open.
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // recv returns 0 once the server has closed; an error is also taken as closed.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buffer, std::size_t(n));
    }
    if (closed) *closed = false;
    return out;
  }

  // Reads until `text` has come (or `timeout`).
  std::string read_until(const std::string& text, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    // The search runs over everything that has arrived, so a text split across reads is still
    // found. On timeout the partial text is returned, so the failed EXPECT shows it.
    while (out.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, std::size_t(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Port 0 lets the system choose, and tests ask port() for the result. On failure the error is
// recorded and nullptr is returned, which the caller's ASSERT_TRUE stops on.
std::unique_ptr<MetricsEndpoint> start_endpoint(EndpointLimits limits = {}) {
  auto endpoint = MetricsEndpoint::start("127.0.0.1", 0, std::make_shared<OneCounter>(), limits);
  if (!endpoint) ADD_FAILURE() << endpoint.error().to_line();
  return endpoint ? std::move(*endpoint) : nullptr;
}

// The exact head of a 200 answer. A HEAD answer has the same Content-Length but no body, and a
// closing answer adds Connection: close before the blank line.
std::string ok(bool body, bool close = false) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" + (body ? kBody : "");
}

TEST(MetricsEndpoint, AnswersPipelinedRequestsInOrderUntilOneSaysClose) {
  auto endpoint = start_endpoint();
  ASSERT_TRUE(endpoint);
  Client client(endpoint->port());
  ASSERT_TRUE(client.connected());
  // Six requests go out in one write. The HEAD with a query string still counts as /metrics, /
  // gets 404, and DELETE gets 405 with Allow. The fifth, whose Connection header varies in case
  // and spacing, is answered with close, so the sixth is never answered.
  client.send(
      "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"
      "HEAD /metrics?name=x HTTP/1.1\r\n\r\n"
      "GET / HTTP/1.1\r\n\r\n"
      "DELETE /metrics HTTP/1.1\r\n\r\n"
      "GET /metrics HTTP/1.1\r\nconnection:  Close \r\n\r\n"
      "GET /metrics HTTP/1.1\r\n\r\n");
  bool closed = false;
  const std::string answers = client.read_to_end(5s, &closed);
  // Content-Length 10 is "Not Found" with its newline, and 19 is "Method Not Allowed" with its
  // newline.
  EXPECT_EQ(answers, ok(true) + ok(false) +
                         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                         "10\r\n\r\nNot Found\n"
                         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                         "19\r\nAllow: GET, HEAD\r\n\r\nMethod Not Allowed\n" +
                         ok(true, true));
  EXPECT_TRUE(closed);
}

TEST(MetricsEndpoint, ClosesAfterWhatItCannotFollow) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a body it does not read", "GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK"},
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"another version", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a header without a colon", "GET /metrics HTTP/1.1\r\nHost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a head over 8 KiB", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  auto endpoint = start_endpoint();
  ASSERT_TRUE(endpoint);
  // Each case gets a fresh connection, since each answer comes with Connection: close and the
  // endpoint then closes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(endpoint->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    bool closed = false;
    const std::string answer = client.read_to_end(5s, &closed);
    // Only the status line is compared, up to the first CRLF.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
  }
}

// A port scan, a health check that lingers or a stuck scraper used to hold the one worker of
// the server for 30 s, and every other scrape timed out meanwhile.
TEST(MetricsEndpoint, IdleAndHalfSentClientsNeitherHoldUpAScrapeNorStay) {
  // Two thousand idle clients and the endpoint's side of them: raise the soft limit of open
  // files as the program does; a machine that allows fewer gets fewer.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Each idle client takes one descriptor here and one in the endpoint, hence the halving after
  // keeping 100 spare; a limit of 1024 gives 462 clients.
  const std::size_t idle = std::min<std::size_t>(2000, (files.rlim_cur - 100) / 2);

  EndpointLimits limits;
  // Idle clients are dropped after 3 s. The scrape below must be answered within 2.5 s, before any
  // of them is dropped, so it cannot have waited behind them.
  limits.request_timeout = 3s;
  auto endpoint = start_endpoint(limits);
  ASSERT_TRUE(endpoint);
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < idle; ++i) {
    clients.push_back(std::make_unique<Client>(endpoint->port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Every other client sends half a request line and the rest send nothing, so both kinds of
    // stall are present.
    if (i % 2 == 1) clients.back()->send("GET /metr");
  }

  const auto asked = Clock::now();
  Client scraper(endpoint->port());
  ASSERT_TRUE(scraper.connected());
  scraper.send("GET /metrics HTTP/1.1\r\n\r\n");
  // Well before the idle ones are dropped.
  EXPECT_EQ(scraper.read_until("test_total 7\n", 2500ms), ok(true))
      << "answered in " << std::chrono::duration<double>(Clock::now() - asked).count() << " s";

  // Each of them is dropped once its time is up.
  std::size_t dropped = 0;
  // Waits up to 5 s per client; a client counts as dropped only when its read saw the server
  // close.
  for (auto& client : clients) {
    bool closed = false;
    client->read_to_end(5s, &closed);
    dropped += closed;
  }
  EXPECT_EQ(dropped, idle);
}

TEST(MetricsEndpoint, APortTakenIsAnErrorThatNamesIt) {
  auto first = start_endpoint();
  ASSERT_TRUE(first);
  // Same address, default limits, and the port the first endpoint already holds.
  auto second = MetricsEndpoint::start("127.0.0.1", first->port(), std::make_shared<OneCounter>());
  ASSERT_FALSE(second.has_value());
  // The error names the address, the port and the system's reason.
  EXPECT_EQ(second.error().to_line(),
            "cannot listen on 127.0.0.1:" + std::to_string(first->port()) + ": Address already in use");
}

}  // namespace
}  // namespace radaz_ivozo::stats
