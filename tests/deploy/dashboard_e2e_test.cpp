// The Grafana dashboard's queries against a real Prometheus scraping a running simulator and
// an observer of its traffic (check_dashboard.py starts and stops Prometheus; this starts the
// broker, the observer and the run).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "support/mosquitto_broker.hpp"
#include "support/program.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;

TEST(DashboardE2e, EveryQueryReturnsDataFromPrometheusScrapingARun) {
  MosquittoBroker broker;
  TempDir dir{"redodod-dashboard"};
  const std::string schema = dir.write("s.toml", R"(group_id = "G"
[timestamp]
interval = "1"
[[node_devices]]
node = "N0"
[[node_devices.metrics]]
name = "m"
value = { type = "int32", fixed = 7 }
[[node_devices]]
node = "N0"
device = "D0"
[[node_devices.metrics]]
name = "a"
value = { type = "double", fixed = 1.5 }
)");
  // The observer first, so that it sees the births; it reads the simulator's default mode.
  const std::string observer_endpoint = "127.0.0.1:" + std::to_string(free_loopback_port());
  auto observer = start_observer({"--host", "127.0.0.1", "--port", std::to_string(broker.port()), "--profile", "default",
                                  "--metrics-listen", observer_endpoint});
  ASSERT_TRUE(observer->wait_for_line("subscribed to spBv1.0/#, qos 1", 1, 10s)) << observer->out() << observer->err();
  const std::string endpoint = "127.0.0.1:" + std::to_string(free_loopback_port());
  // Seq gaps all along, so that the panels of injected faults and of what the observer finds
  // missing show more than zeros.
  const std::string scenario = dir.write("faults.toml", R"([[fault]]
kind = "seq_gap"
nodes = "N0"
start = "0s"
duration = "1h"
probability = 0.5
)");
  auto program = start_program(
      against(broker.port(), "100ms", {"--clock-timestamps", "--metrics-listen", endpoint, "--scenario", scenario, schema}));
  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G/NCMD/N0, qos: 0", 1, 10s))
      << program->out() << program->err();

  auto check = run({"/usr/bin/python3", REDODOD_SOURCE_DIR "/tests/deploy/check_dashboard.py", "--faults",
                    REDODOD_SOURCE_DIR "/deploy/grafana/redodod.json", "redodod=" + endpoint,
                    "redodod-observe=" + observer_endpoint},
                   60s);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  program->send_signal(SIGINT);
  EXPECT_EQ(program->wait_exit(), 0) << program->err();
  observer->send_signal(SIGINT);
  EXPECT_EQ(observer->wait_exit(), 0) << observer->err();
}

}  // namespace
}  // namespace radaz_ivozo::test_support
