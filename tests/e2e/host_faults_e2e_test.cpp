// The whole program on a hostile host: a standard output whose reader went away or stalled,
// too few file descriptors for its nodes, a message too large for it on a topic it
// subscribes to. The simulation must go on and end on the signal as usual.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "schema_generator/group_schema.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;

// `nodes` edge nodes N0, N1, ... of group G, each with `metrics` metrics: a birth prints one
// line per metric.
std::string schema_text(int nodes, int metrics) {
  schema_generator::GroupShape shape;
  shape.interval = "1000";
  shape.nodes = nodes;
  shape.node_metrics = schema_generator::metrics(metrics, R"({ type = "int32", fixed = 7 })", "metric number ");
  return schema_generator::group_schema(shape);
}

class HostFaultsE2e : public ProgramTest {
 protected:
  static std::unique_ptr<ChildProcess> run(const std::string& schema, std::uint16_t port, Launch launch) {
    return start_program(against(port, "50ms", {schema}), {}, launch);
  }
};

// A reader that went away (`| head -3`) used to end the run with SIGPIPE at the first line;
// a reader that stalls used to hold every worker in `write`: nothing reached the broker and
// SIGINT went unanswered. Now both only cost lines; data flows, rebirth commands are
// answered, the signal ends the run at once with status 0, and what was written is whole lines.
TEST_F(HostFaultsE2e, AStandardOutputThatIsClosedOrStalledCostsOnlyLines) {
  struct Case {
    const char* name;
    Launch::Stdout out;
  };
  constexpr int kMetrics = 2000;
  for (const Case& c : {Case{"closed", Launch::Stdout::Closed}, Case{"stalled", Launch::Stdout::Stalled}}) {
    SCOPED_TRACE(c.name);
    MosquittoBroker broker;
    MosquittoObserver observer(broker.port());
    observer.subscribe("spBv1.0/#");
    // A birth of 2,000 lines (80 KB) is more than the stalled pipe takes.
    Launch launch;
    launch.out = c.out;
    auto program = run(schema_file(schema_text(1, kMetrics)), broker.port(), launch);
    ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G/NBIRTH/N0", 1)) << program->err();
    ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G/NDATA/N0", 5)) << program->err();
    // A rebirth command prints a birth's lines again, and is still answered: one command,
    // even one that meets the report task blocked in a write, gets its birth.
    observer.publish("spBv1.0/G/NCMD/N0", "");
    ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G/NBIRTH/N0", 2)) << program->err();
    const std::size_t data = observer.count("spBv1.0/G/NDATA/N0");
    ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G/NDATA/N0", data + 5)) << program->err();

    program->send_signal(SIGINT);
    // The writer is given up on after a second without progress.
    ASSERT_EQ(program->wait_exit(5s), 0) << program->err();
    ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G/NDEATH/N0", 1));
    if (c.out == Launch::Stdout::Closed) {
      EXPECT_EQ(program->err(), "");  // lines lost to a reader that left are not worth a word
      continue;
    }
    EXPECT_TRUE(std::regex_match(program->err(),
                                 std::regex("Warning: [1-9][0-9]* lines dropped: standard output stopped taking them\n")))
        << program->err();
    // What reached the pipe: the start lines, then whole birth lines, in order.
    const std::string out = program->stalled_output();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(out.substr(start, end - start));
    }
    ASSERT_GT(lines.size(), 1000u);
    EXPECT_TRUE(lines[0].starts_with("client_id: fake_spb_tool_G_N0_")) << lines[0];
    EXPECT_EQ(lines[1], "start report N0 data");
    EXPECT_EQ(lines[2], "successfully connected");
    static const std::regex birth_line("name: metric number ([0-9]+), alias: [0-9]+");
    int expected = 0;
    for (std::size_t i = 3; i < lines.size(); ++i) {
      std::smatch match;
      if (!std::regex_match(lines[i], match, birth_line)) continue;
      EXPECT_EQ(std::stoi(match[1]), expected) << lines[i];
      expected = (expected + 1) % kMetrics;
    }
  }
}

// With `ulimit -n 64` and 200 nodes the nodes that find no descriptor say so, and the rest
// of the run goes on: the signal wait took its pipe before the nodes took the descriptors
// (it used to abort the process with status 134 in some runs).
TEST_F(HostFaultsE2e, NodesThatFindNoFileDescriptorSaySoAndTheRunGoesOn) {
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/G/NBIRTH/#");
  Launch launch;
  launch.open_files = 64;
  auto program = run(schema_file(schema_text(200, 1)), broker.port(), launch);
  ASSERT_TRUE(program->wait_for_line("successfully connected", 20, 10s)) << program->err();
  ASSERT_TRUE(observer.wait_for_messages(20, 10s).size() >= 20);
  // Until every node is set up the signals keep their default action; send_signal waits
  // for the handler to be installed.
  ASSERT_TRUE(program->wait_for_lines([](const std::string& l) { return l.starts_with("start report "); }, 200, 10s))
      << program->err();
  // Every descriptor taken: the nodes still to connect find none. (On a loaded machine the
  // twentieth connection can come long before the last descriptor is gone; a node that fails
  // is named after the signal.)
  const std::filesystem::path descriptors = "/proc/" + std::to_string(program->pid()) + "/fd";
  auto taken = [&] {
    std::error_code error;
    const auto entries = std::filesystem::directory_iterator(descriptors, error);
    return error ? 0 : std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
  };
  ASSERT_TRUE(eventually([&] { return taken() >= 64; }, 20s)) << taken() << " descriptors";
  program->send_signal(SIGINT);
  ASSERT_EQ(program->wait_exit(10s), 0) << program->err() << program->out();
  const auto lines = program->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "receive SIGINT signal"), lines.end());
  // Whether the node's task ends on it or retries, the reason is named.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.ends_with("too many open files (EMFILE)"); }),
            lines.end())
      << program->out();
}

// A retained message over the client's 1 MiB limit used to end the connection, and came
// again on every new one: a reconnection loop with a will and births each time, and no data.
// Now it is skipped; the node keeps its one session and its data. In the default mode an
// NCMD is a rebirth command whatever it carries, so a skipped one is still answered.
TEST_F(HostFaultsE2e, ARetainedMessageOverTheLimitIsSkippedAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string topic;
    bool rebirth;             // answered with new births
    std::string stderr_line;  // told on standard error too, when connection options are given
  } cases[] = {
      {"default", {}, "spBv1.0/G/NCMD/N0", true, ""},
      {"default, connection options and figures", {"--connect-rate", "1000", "--stats", "100ms"}, "spBv1.0/G/NCMD/N0",
       true, "skipped message (1 time): packet too large, limit 1048576 bytes\n"},
      {"--sparkplug3", {"--sparkplug3"}, "spBv1.0/G/NCMD/N0", false, ""},
      {"--sparkplug3, the primary host's STATE", {"--sparkplug3", "--primary-host", "H"}, "spBv1.0/STATE/H", false, ""},
  };
  const std::vector<std::uint8_t> large(2 << 20, 0);
  const std::string data_topic = "spBv1.0/G/NDATA/N0", birth_topic = "spBv1.0/G/NBIRTH/N0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MosquittoBroker broker;
    MosquittoObserver observer(broker.port());
    observer.subscribe("spBv1.0/G/#");
    if (c.topic.starts_with("spBv1.0/STATE/"))
      observer.publish(c.topic, "{\"online\":true,\"timestamp\":" + std::to_string(std::time(nullptr) * 1000) + "}", 1, true);
    std::vector<std::string> more = c.options;
    more.push_back(schema_file(schema_text(1, 1)));
    auto started = start_program(against(broker.port(), "50ms", more));
    ChildProcess& program = *started;
    ASSERT_TRUE(observer.wait_for_topic(data_topic, 3)) << program.out() << program.err();

    observer.publish(c.topic, large, 1, true);
    // The size counts the packet's header too, which differs with the QoS it comes at.
    ASSERT_TRUE(program.wait_for_lines(
        [&](const std::string& line) {
          return line.starts_with("skipped message on " + c.topic + ": packet too large: 20971") &&
                 line.ends_with(" bytes, limit 1048576 bytes");
        },
        1, 10s))
        << program.out() << program.err();
    if (c.rebirth) {
      ASSERT_TRUE(program.wait_for_line("received rebirth cmd: " + c.topic)) << program.out();
      ASSERT_TRUE(observer.wait_for_topic(birth_topic, 2)) << program.out();
    }
    const std::size_t data = observer.count(data_topic);
    ASSERT_TRUE(observer.wait_for_topic(data_topic, data + 10)) << program.out() << program.err();
    if (c.stderr_line.empty()) {
      EXPECT_EQ(program.err(), "");
    } else {
      EXPECT_NE(program.err().find(c.stderr_line), std::string::npos) << program.err();
      EXPECT_NE(program.err().find(", skipped 1 | rss "), std::string::npos) << program.err();
    }
    program.send_signal(SIGINT);
    ASSERT_EQ(program.wait_exit(10s), 0) << program.err();
    EXPECT_EQ(program.count_lines("successfully connected"), 1u) << program.out();
    EXPECT_EQ(program.count_lines("poll message error"), 0u) << program.out();
    EXPECT_EQ(observer.count(birth_topic), c.rebirth ? 2u : 1u);
  }
}

}  // namespace
}  // namespace radaz_ivozo::test_support
