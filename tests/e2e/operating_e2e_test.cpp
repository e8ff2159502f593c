// Operating a run against a real broker: the stats lines and the summary, the Prometheus
// endpoint, and a group split over shard processes. Figures are compared with what an
// independent observer on the broker counted.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "schema_generator/group_schema.hpp"
#include "sparkplug_b.pb.h"
#include "support/eventually.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"
#include "support/program.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;
using SpbPayload = org::eclipse::tahu::protobuf::Payload;

// `nodes` nodes N0.. with one metric each and `devices` devices D0.. each with two metrics.
std::string schema_text(int nodes, int devices) {
  schema_generator::GroupShape shape;
  shape.nodes = nodes;
  shape.devices = devices;
  // The tests' arithmetic rests on these shapes: a node payload carries one metric and a device
  // payload two, and devices are per node, so 5 nodes with 2 devices give 15 publishing entities
  // and 10 DBIRTHs.
  shape.node_metrics = {schema_generator::metric("m", R"({ type = "int32", fixed = 7 })")};
  shape.device_metrics = {schema_generator::metric("a", R"({ type = "double", fixed = 1.5 })"),
                          schema_generator::metric("b", R"({ type = "string", fixed = "text" })")};
  return schema_generator::group_schema(shape);
}

// Fixture over ProgramTest whose dir_ holds the schema and output files; its helpers start the
// simulator against a broker and turn what an observer saw into counts that can be set beside the
// program's own figures.
class OperatingE2e : public ProgramTest {
 protected:
  std::string write_file(const std::string& name, const std::string& text) { return dir_.write(name, text); }

  // The schema path goes after every option, and the 100ms passed here is the interval the rate
  // checks assume: 15 entities every 100 ms make 150 msg/s.
  static std::unique_ptr<ChildProcess> run(std::uint16_t port, std::vector<std::string> options, const std::string& schema) {
    options.push_back(schema);
    return start_program(against(port, "100ms", std::move(options)));
  }

  // Sparkplug messages the simulator published (the wills are the broker's).
  struct Observed {
    // Counters filled by observed(); births counts NBIRTH and DBIRTH together.
    std::uint64_t messages = 0, births = 0, metrics = 0, bytes = 0;
  };
  // DEATH topics are left out as wills, and CMD topics as the test's own commands; each other
  // payload must parse as Sparkplug, and one that fails is reported but still counted.
  static Observed observed(const std::vector<ReceivedMessage>& messages) {
    Observed o;
    for (const auto& m : messages) {
      if (m.topic.find("DEATH") != std::string::npos || m.topic.find("CMD") != std::string::npos) continue;
      SpbPayload payload;
      EXPECT_TRUE(payload.ParseFromArray(m.payload.data(), int(m.payload.size()))) << m.topic;
      ++o.messages;
      if (m.topic.find("BIRTH") != std::string::npos) ++o.births;
      o.metrics += std::uint64_t(payload.metrics_size());
      o.bytes += m.payload.size();
    }
    return o;
  }

  // Drops the thousands separators of a printed figure, so "1,234" gives 1234; std::stoull throws
  // on an empty or non-numeric result.
  static std::uint64_t number(const std::string& grouped) {
    std::string digits;
    for (char c : grouped)
      if (c != ',') digits += c;
    return std::stoull(digits);
  }
};

// "within a few percent", with room for the handful of messages still queued at the signal.
void expect_close(double reported, double seen, const char* what) {
  // The tolerance is the larger of 3% and 20 messages: seen 300 allows 20, seen 2000 allows 60.
  EXPECT_NEAR(reported, seen, std::max(0.03 * seen, 20.0)) << what;
}

TEST_F(OperatingE2e, StatsLinesAndSummaryAgreeWithTheBroker) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/#");
  auto program = run(broker.port(), {"--stats", "500ms"}, write_file("s.toml", schema_text(5, 2)));
  // The command is published only once N0 has confirmed its NCMD subscription; the program's next
  // line shows it acted on the command.
  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G/NCMD/N0, qos: 0", 1, 10s)) << program->out();
  observer.publish("spBv1.0/G/NCMD/N0", "");
  ASSERT_TRUE(program->wait_for_line("received rebirth cmd: spBv1.0/G/NCMD/N0"));
  // Every birth, the rebirth's too, then two stats lines more: the last one before the
  // summary has counted them all.
  auto births_seen = [](const std::vector<ReceivedMessage>& messages) {
    return std::count_if(messages.begin(), messages.end(),
                         [](const auto& m) { return m.topic.find("BIRTH") != std::string::npos; });
  };
  // 18 births are 5 NBIRTH and 10 DBIRTH at start, then N0's NBIRTH and its two DBIRTHs again
  // after the rebirth.
  ASSERT_TRUE(observer.wait_for([&](const auto& messages) { return births_seen(messages) >= 18; }));
  auto stats_lines = [&] {
    const std::string err = program->err();
    std::size_t n = 0;
    // The first match may start the text, and later ones must start a line; the "stats total"
    // summary would match too, but it only appears after the signal.
    for (std::size_t at = err.find("stats "); at != std::string::npos; at = err.find("\nstats ", at + 1)) ++n;
    return n;
  };
  const std::size_t lines_at_births = stats_lines();
  // Two more lines after all births were seen, and at least four in all, so the last interval line
  // was taken after the 18 births were counted.
  ASSERT_TRUE(eventually([&] { return stats_lines() >= std::max<std::size_t>(lines_at_births + 2, 4); }, 10s))
      << program->err();
  // SIGINT is the clean stop: exit status 0, and the summary as the last line of standard error.
  program->send_signal(SIGINT);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();
  // A node's will comes after everything it published: with all five, the observer has it all.
  ASSERT_TRUE(observer.wait_for([](const auto& messages) {
    return std::count_if(messages.begin(), messages.end(),
                         [](const auto& m) { return m.topic.find("/NDEATH/") != std::string::npos; }) >= 5;
  }));
  const Observed seen = observed(observer.messages());

  // Standard error holds the stats lines and the summary, nothing else.
  std::vector<std::string> lines;
  std::istringstream err(program->err());
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  // At least four interval lines plus the summary.
  ASSERT_GE(lines.size(), 5u) << program->err();
  // Groups: 1 connected, 2 configured nodes, 3 down, 4 msg/s, 5 metrics/s, 6 rate unit, 7 births,
  // 8 rebirths, 9 reconnects, 10 queue full, 11 send errors.
  static const std::regex interval(
      "stats \\d{2}:\\d{2}:\\d{2} nodes ([\\d,]+)/([\\d,]+) connected, ([\\d,]+) down \\| ([\\d,.]+) msg/s, ([\\d,.]+) "
      "metrics/s, [\\d.]+ (B|kB|MB|GB)/s \\| births ([\\d,]+), rebirths ([\\d,]+), reconnects ([\\d,]+) \\| queue "
      "full ([\\d,]+), send errors ([\\d,]+) \\| rss [\\d,]+ MiB");
  // Every line but the last must be an interval line reporting 5 configured nodes.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, interval)) << lines[i];
    EXPECT_EQ(m[2], "5");
  }
  std::smatch last;
  ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], last, interval));
  EXPECT_EQ(last[1], "5");
  EXPECT_EQ(last[3], "0");
  // 15 entities every 100 ms.
  EXPECT_NEAR(std::stod(last[4]), 150, 30) << lines[lines.size() - 2];
  EXPECT_EQ(last[7], "18");  // 5 NBIRTH, 10 DBIRTH, then N0's three again
  EXPECT_EQ(last[8], "1");
  EXPECT_EQ(last[9], "0");
  EXPECT_EQ(last[10], "0");
  EXPECT_EQ(last[11], "0");

  // Groups: 1 messages, 2 metrics, 3 size, 4 size unit, 5 average msg/s, 6 rate unit, 7 births.
  static const std::regex summary(
      "stats total \\d{2}:\\d{2}:\\d{2} nodes 5, 5 connected at the end \\| ([\\d,]+) msg, ([\\d,]+) metrics, ([\\d.]+) "
      "(B|kB|MB) \\| average ([\\d,.]+) msg/s, [\\d,.]+ metrics/s, [\\d.]+ (B|kB|MB)/s \\| births ([\\d,]+), rebirths "
      "1, reconnects 0 \\| queue full 0, send errors 0 \\| peak rss [\\d,]+ MiB");
  std::smatch total;
  ASSERT_TRUE(std::regex_match(lines.back(), total, summary)) << lines.back();
  expect_close(double(number(total[1])), double(seen.messages), "messages");
  expect_close(double(number(total[2])), double(seen.metrics), "metrics");
  // Units are decimal, so "1.2 kB" is 1200 bytes; the size is rounded when printed, hence the 5%
  // margin.
  const double unit = total[4] == "kB" ? 1e3 : total[4] == "MB" ? 1e6 : 1;
  EXPECT_NEAR(std::stod(total[3]) * unit, double(seen.bytes), 0.05 * double(seen.bytes)) << lines.back();
  // Births must match exactly, unlike messages, because all of them were published well before the
  // signal.
  EXPECT_EQ(number(total[7]), seen.births);
  EXPECT_EQ(seen.births, 18u);
}

// A plain HTTP/1.0 GET on 127.0.0.1: status line and body.
std::pair<std::string, std::string> http_get(std::uint16_t port, const std::string& path) {
  // The 5 s timeouts make a server that never answers or never closes fail the read instead of
  // hanging the test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0 makes the server close after its reply, which is what ends the recv loop below.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE that
    // would end the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, std::size_t(n));
    }
  }
  ::close(fd);
  const std::size_t head_end = response.find("\r\n\r\n");
  // Without a header terminator, for example when the connection failed, the whole (possibly
  // empty) response comes back as the status and the body is empty.
  if (head_end == std::string::npos) return {response, ""};
  return {response.substr(0, response.find("\r\n")), response.substr(head_end + 4)};
}

// The value of the sample line `name` (labels included) of an exposition.
double sample(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // The trailing space keeps "redodod_nodes" from matching "redodod_nodes_connected"; the first
    // matching line wins.
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  // A missing sample fails the test and yields -1, which no expected value equals.
  ADD_FAILURE() << "no sample " << name << " in\n" << exposition;
  return -1;
}

TEST_F(OperatingE2e, EndpointServesMetricsThatPromtoolAcceptsAndTheBrokerConfirms) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/#");
  const std::uint16_t port = test_support::free_loopback_port();
  auto program = run(broker.port(), {"--metrics-listen", "127.0.0.1:" + std::to_string(port)},
                     write_file("s.toml", schema_text(3, 2)));
  // N2 is the last of the three nodes to subscribe.
  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G/NCMD/N2, qos: 0", 1, 10s)) << program->out();
  auto count_of = [](const std::vector<ReceivedMessage>& messages, const char* part) {
    return double(std::count_if(messages.begin(), messages.end(),
                                [&](const auto& m) { return m.topic.find(part) != std::string::npos; }));
  };
  // Every birth, and data from each of the nine entities on average.
  ASSERT_TRUE(observer.wait_for(
      [&](const auto& messages) { return count_of(messages, "BIRTH") >= 9 && count_of(messages, "DATA") >= 9; }));

  auto data_seen = [&] { return count_of(observer.messages(), "DATA"); };
  // Taken before the scrape, so the program's count at the scrape can only be at least this.
  const double before = data_seen();
  auto [status, body] = http_get(port, "/metrics");
  // The request is HTTP/1.0, yet the endpoint must answer with a 1.1 status line.
  ASSERT_EQ(status, "HTTP/1.1 200 OK") << status << body;

  const std::string exposition = write_file("metrics.txt", body);
  // promtool reads the saved body and its output goes to a file, which is printed only if the
  // check fails.
  const std::string promtool = "promtool check metrics < " + exposition + " > " + dir_.file("promtool.txt") + " 2>&1";
  EXPECT_EQ(std::system(promtool.c_str()), 0) << std::ifstream(dir_.file("promtool.txt")).rdbuf();

  EXPECT_EQ(sample(body, "redodod_nodes"), 3);
  EXPECT_EQ(sample(body, "redodod_nodes_connected"), 3);
  EXPECT_EQ(sample(body, "redodod_messages_published_total{type=\"NBIRTH\"}"), 3);
  EXPECT_EQ(sample(body, "redodod_messages_published_total{type=\"DBIRTH\"}"), 6);
  const double data = sample(body, "redodod_messages_published_total{type=\"NDATA\"}") +
                      sample(body, "redodod_messages_published_total{type=\"DDATA\"}");
  EXPECT_GE(data, before) << "counted when queued, so never behind the broker";
  // Nor ahead of it: what was counted at the scrape reaches the observer.
  EXPECT_TRUE(observer.wait_for([&](const auto& messages) { return count_of(messages, "DATA") >= data; }))
      << data_seen() << " of " << data;
  // One metric per node payload, two per device payload, two more in a node's birth.
  const double nodes_data = sample(body, "redodod_messages_published_total{type=\"NDATA\"}");
  const double devices_data = sample(body, "redodod_messages_published_total{type=\"DDATA\"}");
  // Births give 3×3 plus 6×2 = 21 metrics; with 10 NDATA and 20 DDATA the total would be 21 + 10 +
  // 40 = 71.
  EXPECT_EQ(sample(body, "redodod_metrics_published_total"), 3 * 3 + 6 * 2 + nodes_data + 2 * devices_data);
  EXPECT_GT(sample(body, "redodod_bytes_published_total"), 0);
  for (const char* zero : {"redodod_reconnects_total", "redodod_rebirths_total", "redodod_queue_full_total",
                           "redodod_send_errors_total"}) {
    EXPECT_EQ(sample(body, zero), 0) << zero;
  }
  EXPECT_EQ(body.find("node=\""), std::string::npos) << "no label per node";

  EXPECT_NE(http_get(port, "/").first.find(" 404 "), std::string::npos) << "nothing but /metrics";
  program->send_signal(SIGINT);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();
  // Without --stats, nothing at all may reach standard error.
  EXPECT_EQ(program->err(), "");
}

TEST_F(OperatingE2e, ThreeShardsPublishEveryBirthExactlyOnce) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/#");
  const std::string schema = write_file("s.toml", schema_text(7, 1));
  std::vector<std::unique_ptr<ChildProcess>> shards;
  // Each shard gets the same schema and its own k/3 share of the nodes.
  for (int k = 0; k < 3; ++k) shards.push_back(run(broker.port(), {"--shard", std::to_string(k) + "/3"}, schema));
  auto births = [&] {
    std::map<std::string, int> count;
    for (const auto& m : observer.messages())
      if (m.topic.find("BIRTH") != std::string::npos) ++count[m.topic];
    return count;
  };
  // 14 distinct topics are 7 NBIRTH and 7 DBIRTH; the map is keyed by topic, so a duplicate birth
  // does not raise the size.
  ASSERT_TRUE(eventually([&] { return births().size() == 14; }, 10s)) << births().size();
  std::this_thread::sleep_for(500ms);  // negative window: a second birth that must not come
  for (auto& shard : shards) {
    shard->send_signal(SIGINT);
    ASSERT_EQ(shard->wait_exit(), 0) << shard->err();
  }
  for (int n = 0; n < 7; ++n) {
    const std::string node = "N" + std::to_string(n);
    // Exactly once: a missing node would give 0, and a node owned by two shards would give 2.
    EXPECT_EQ(births()["spBv1.0/G/NBIRTH/" + node], 1) << node;
    EXPECT_EQ(births()["spBv1.0/G/DBIRTH/" + node + "/D0"], 1) << node;
  }
  // Positions 0, 3, 6 / 1, 4 / 2, 5.
  const std::size_t expected[] = {3, 2, 2};
  for (int k = 0; k < 3; ++k) {
    std::size_t clients = 0;
    // The "client_id: " lines on a shard's standard output must number exactly the nodes that
    // shard owns.
    for (const auto& line : shards[k]->lines()) clients += line.starts_with("client_id: ");
    EXPECT_EQ(clients, expected[k]) << "shard " << k;
  }
}

}  // namespace
}  // namespace radaz_ivozo::test_support
