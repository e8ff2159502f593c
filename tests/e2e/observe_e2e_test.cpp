// redodod-observe against a real broker: a scripted publisher (libmosquitto, payloads by
// libprotobuf) that injects known faults, publishes known send times and hostile bytes, and
// the simulator's own clean traffic in both modes. The observer's JSON summary is read back
// with Python's json module, an independent parser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "sparkplug_b.pb.h"
#include "support/eventually.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"
#include "support/program.hpp"
#include "support/scripted_broker.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;
using SpbPayload = org::eclipse::tahu::protobuf::Payload;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> bytes_of(const SpbPayload& p) {
  const std::string s = p.SerializeAsString();
  return {s.begin(), s.end()};
}

SpbPayload payload(std::optional<std::uint64_t> seq, std::int64_t timestamp = now_ms()) {
  SpbPayload p;
  p.set_timestamp(static_cast<std::uint64_t>(timestamp));
  if (seq) p.set_seq(*seq);
  return p;
}

SpbPayload node_birth(std::uint64_t bdseq) {
  SpbPayload p = payload(0);
  auto* b = p.add_metrics();
  b->set_name("bdSeq");
  b->set_datatype(4);
  b->set_long_value(bdseq);
  auto* r = p.add_metrics();
  r->set_name("Node Control/Rebirth");
  r->set_datatype(11);
  r->set_boolean_value(false);
  auto* t = p.add_metrics();
  t->set_name("temp");
  t->set_alias(0);
  t->set_datatype(10);
  t->set_double_value(20.5);
  return p;
}

SpbPayload data(std::uint64_t seq, std::uint64_t alias, std::int64_t timestamp = now_ms()) {
  SpbPayload p = payload(seq, timestamp);
  auto* m = p.add_metrics();
  m->set_alias(alias);
  m->set_double_value(1.0);
  return p;
}

// The observer, run until SIGTERM, with its figures every 100 ms and its JSON summary.
class ObserverRun {
 public:
  ObserverRun(std::uint16_t port, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"--host", "127.0.0.1", "--port", std::to_string(port), "--stats", "100ms", "--json", json_path_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = start_observer(argv);
    EXPECT_TRUE(child_->wait_for_lines([](const std::string& l) { return l.starts_with("subscribed to "); }, 1, 10s))
        << child_->err();
  }

  // Waits until the interval lines count `messages` received.
  bool wait_for_messages(std::uint64_t messages, std::chrono::milliseconds timeout = 15s) {
    const std::regex total(R"(observe \S+ \| ([0-9,]+) msg \|)");
    return eventually(
        [&] {
          const std::string err = child_->err();
          std::uint64_t seen = 0;
          for (auto it = std::sregex_iterator(err.begin(), err.end(), total); it != std::sregex_iterator(); ++it) {
            std::string digits = (*it)[1];
            std::erase(digits, ',');
            seen = std::stoull(digits);
          }
          return seen >= messages;
        },
        timeout, 20ms);
  }

  // SIGTERM, the exit status, and the JSON summary flattened by Python into "path=value" lines.
  int stop() {
    child_->send_signal(SIGTERM);
    auto status = child_->wait_exit(10s);
    EXPECT_TRUE(status.has_value());
    return status.value_or(-1);
  }
  std::map<std::string, std::string> json() const {
    const char* flatten = R"(
import json, sys
def walk(prefix, v):
    if isinstance(v, dict):
        for k, x in v.items(): walk(prefix + [k], x)
    elif isinstance(v, list):
        for x in v:
            if isinstance(x, dict) and "rule" in x: walk(prefix + [x["rule"]], x)
            else: print(".".join(prefix) + "[]=" + json.dumps(x))
    else: print(".".join(prefix) + "=" + json.dumps(v))
walk([], json.load(open(sys.argv[1], encoding="utf-8")))
)";
    RunResult r = run({"/usr/bin/python3", "-c", flatten, json_path_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (line.find("[]=") != std::string::npos) {
        out[line.substr(0, line.find("[]="))] += line.substr(line.find("[]=") + 3) + "\n";
      } else {
        out[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    return out;
  }
  std::string err() const { return child_->err(); }
  std::string json_path() const { return json_path_.string(); }

 private:
  TempDir dir_{"redodod-observe"};
  std::filesystem::path json_path_ = std::filesystem::path(dir_.path()) / "summary.json";
  std::unique_ptr<ChildProcess> child_;
};

// Every rule that failed, with its count.
std::map<std::string, std::string> failed_rules(const std::map<std::string, std::string>& json) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : json) {
    if (key.starts_with("rules.") && key.ends_with(".failed") && value != "0")
      out[key.substr(6, key.size() - 6 - 7)] = value;
  }
  return out;
}

TEST(ObserveE2E, ScriptedFaultsAreCountedByKindAndNode) {
  MosquittoBroker broker;
  ObserverRun observer(broker.port(), {"--fail-on-violation"});
  MosquittoObserver publisher(broker.port(), "scripted");

  // n2: a clean session throughout.
  publisher.publish("spBv1.0/g/NBIRTH/n2", bytes_of(node_birth(0)));
  // n1: born, then one fault of each kind, each on its own message.
  publisher.publish("spBv1.0/g/NBIRTH/n1", bytes_of(node_birth(0)));
  SpbPayload device_birth = payload(1);
  auto* level = device_birth.add_metrics();
  level->set_name("level");
  level->set_alias(1);
  level->set_datatype(10);
  level->set_double_value(3);
  publisher.publish("spBv1.0/g/DBIRTH/n1/d1", bytes_of(device_birth));
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(2, 0)));
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(5, 0)));   // seq gap: 3 and 4 missing
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(5, 0)));   // seq repeat
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(6, 42)));  // unknown alias
  publisher.publish("spBv1.0/g/DDATA/n1/d2", bytes_of(data(7, 1)));  // data before birth
  publisher.publish("spBv1.0/g/NDATA/n1", std::vector<std::uint8_t>{0x12, 0x09, 0x08});  // bad payload (seq 8)
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(9, 0)));
  publisher.publish("spBv1.0/g/DDATA/n1/d1", bytes_of(data(10, 1)));
  for (std::uint64_t seq = 1; seq <= 20; ++seq) publisher.publish("spBv1.0/g/NDATA/n2", bytes_of(data(seq, 0)));

  ASSERT_TRUE(observer.wait_for_messages(31)) << observer.err();
  EXPECT_EQ(observer.stop(), 3) << "--fail-on-violation: a MUST rule failed";
  const auto json = observer.json();
  EXPECT_EQ(failed_rules(json), (std::map<std::string, std::string>{
                                    {"data-after-birth", "1"}, {"metric-known", "1"}, {"payload-decodes", "1"},
                                    {"seq-follows", "2"}}));
  // Every finding names n1 and the kind's own message.
  EXPECT_THAT(json.at("rules.seq-follows.first"),
              testing::AllOf(testing::HasSubstr("\"expected\": \"seq 3\", \"got\": \"seq 5\""),
                             testing::HasSubstr("\"expected\": \"seq 6\", \"got\": \"seq 5\"")));
  EXPECT_THAT(json.at("rules.metric-known.first"), testing::HasSubstr("spBv1.0/g/NDATA/n1"));
  EXPECT_THAT(json.at("rules.metric-known.first"), testing::HasSubstr("alias 42"));
  EXPECT_THAT(json.at("rules.data-after-birth.first"), testing::HasSubstr("spBv1.0/g/DDATA/n1/d2"));
  EXPECT_THAT(json.at("rules.payload-decodes.first"), testing::HasSubstr("spBv1.0/g/NDATA/n1"));
  EXPECT_EQ(json.at("loss.seq_gaps"), "1");
  EXPECT_EQ(json.at("loss.missing"), "2");
  EXPECT_EQ(json.at("loss.repeats"), "1");
  EXPECT_EQ(json.at("rebirth_causes.seq"), "2");
  EXPECT_EQ(json.at("rebirth_causes.unknown_metric"), "1");
  EXPECT_EQ(json.at("rebirth_causes.data_before_birth"), "1");
  EXPECT_EQ(json.at("messages"), "31");
  EXPECT_EQ(json.at("nodes_online"), "2");
}

// The JSON carries every figure the text summary prints, and the same values.
TEST(ObserveE2E, JsonCarriesEveryFigureOfTheSummary) {
  MosquittoBroker broker;
  ObserverRun observer(broker.port());
  MosquittoObserver publisher(broker.port(), "scripted");
  publisher.publish("spBv1.0/g/NBIRTH/n1", bytes_of(node_birth(0)));
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(1, 0)));
  ASSERT_TRUE(observer.wait_for_messages(2)) << observer.err();
  EXPECT_EQ(observer.stop(), 0);
  const auto json = observer.json();
  const std::string summary = observer.err().substr(observer.err().find("observe total"));
  // Each figure of the summary, by its words there and its key in the JSON.
  const std::pair<std::string, std::string> figures[] = {
      {" msg, ", "messages"}, {" metrics, ", "metrics"}, {"nodes online ", "nodes_online"},
      {"devices online ", "devices_online"}, {"births ", "births"}, {"deaths ", "deaths"},
      {"rebirths ", "rebirths"}, {"retained ", "retained"}, {"p50 ", "latency_ms.p50"},
      {"p90 ", "latency_ms.p90"}, {"p99 ", "latency_ms.p99"}, {"p99.9 ", "latency_ms.p99.9"},
      {"max ", "latency_ms.max"}, {"samples ", "latency_ms.samples"}, {"negative ", "latency_ms.negative"},
      {"not a clock ", "latency_ms.not_a_clock"}, {"seq gaps ", "loss.seq_gaps"}, {"missing", "loss.missing"},
      {"repeats ", "loss.repeats"}, {"out of order ", "loss.out_of_order"},
      {"deaths without matching bdSeq ", "loss.deaths_without_matching_bdseq"}, {"rebirth causes: seq ", "rebirth_causes.seq"},
      {"unknown metric ", "rebirth_causes.unknown_metric"}, {"data before birth ", "rebirth_causes.data_before_birth"},
      {"data for offline ", "rebirth_causes.data_for_offline"}, {"tracking: nodes ", "tracking.nodes"},
      {"joined late ", "tracking.joined_late"}, {"untracked messages ", "tracking.untracked_messages"},
      {"metrics over cap ", "tracking.metrics_over_cap"}};
  for (const auto& [words, key] : figures) {
    SCOPED_TRACE(key);
    EXPECT_THAT(summary, testing::HasSubstr(words));
    EXPECT_TRUE(json.contains(key)) << key;
  }
  EXPECT_THAT(summary, testing::HasSubstr(json.at("messages") + " msg, "));
  EXPECT_THAT(summary, testing::HasSubstr("p50 " + json.at("latency_ms.p50")));
  for (const auto& [key, value] : json) {
    if (key.starts_with("rules.") && key.ends_with(".result")) {
      const std::string rule = key.substr(6, key.size() - 6 - 7);
      EXPECT_THAT(summary, testing::ContainsRegex("  " + rule + " +(MUST|SHOULD) +" +
                                                   value.substr(1, value.size() - 2)));
    }
  }
}

// The endpoint's exposition, read with Python's urllib (an independent HTTP client), once
// `ready` holds of it or after 10 s.
std::string scrape(std::uint16_t port, const std::function<bool(const std::string&)>& ready) {
  const std::string get = "import urllib.request, sys\nsys.stdout.write(urllib.request.urlopen("
                          "'http://127.0.0.1:" + std::to_string(port) + "/metrics', timeout=5).read().decode())";
  std::string body;
  eventually([&] { return ready(body = run({"/usr/bin/python3", "-c", get}).out); }, 10s, 50ms);
  return body;
}

TEST(ObserveE2E, EndpointServesTheFiguresInPrometheusConventions) {
  MosquittoBroker broker;
  const std::uint16_t port = free_loopback_port();
  ObserverRun observer(broker.port(), {"--metrics-listen", "127.0.0.1:" + std::to_string(port)});
  MosquittoObserver publisher(broker.port(), "scripted");
  publisher.publish("spBv1.0/g/NBIRTH/n1", bytes_of(node_birth(0)));
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(1, 0)));
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(3, 0)));  // seq 2 missing
  const std::string body = scrape(port, [](const std::string& text) {
    return text.find("redodod_observe_messages_total{type=\"NDATA\"} 2") != std::string::npos;
  });
  TempDir dir("redodod-observe-metrics");
  const std::string exposition = dir.write("metrics.txt", body);
  EXPECT_EQ(run({"/bin/sh", "-c", "promtool check metrics < " + exposition}).status, 0) << body;
  for (const char* line : {"redodod_observe_messages_total{type=\"NBIRTH\"} 1", "redodod_observe_nodes_online 1",
                           "redodod_observe_seq_gaps_total 1", "redodod_observe_seq_missing_total 1",
                           "redodod_observe_latency_seconds_count 3",
                           "redodod_observe_rule_failures_total{rule=\"seq-follows\",level=\"MUST\"} 1",
                           "redodod_observe_rebirth_causes_total{cause=\"seq\"} 1"}) {
    EXPECT_THAT(body, testing::HasSubstr(std::string(line) + "\n"));
  }
  EXPECT_EQ(body.find("n1"), std::string::npos) << "no label per node";
  EXPECT_EQ(observer.stop(), 0);
}

// --report: a browser renders the page, and its figures, charts and rules table are those of
// the JSON summary written at the same exit.
TEST(ObserveE2E, ReportRendersAndHoldsTheSummarysFigures) {
  MosquittoBroker broker;
  TempDir dir("redodod-observe-report");
  const std::string page = dir.file("observe.html");
  ObserverRun observer(broker.port(), {"--report", page});
  MosquittoObserver publisher(broker.port(), "scripted");
  publisher.publish("spBv1.0/g/NBIRTH/n1", bytes_of(node_birth(0)));
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(1, 0)));
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(3, 0)));  // seq-follows fails
  publisher.publish("spBv1.0/g/NDATA/n1", bytes_of(data(4, 7)));  // metric-known fails
  ASSERT_TRUE(observer.wait_for_messages(4)) << observer.err();
  EXPECT_EQ(observer.stop(), 0);
  auto check = run({"/usr/bin/python3", REDODOD_SOURCE_DIR "/tests/run_report/check_page.py", page, observer.json_path()},
                   100s);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The page is written however the run ends.
TEST(ObserveE2E, ARunThatNeverConnectsStillLeavesItsPage) {
  TempDir dir("redodod-observe-report");
  const std::string page = dir.file("failed.html");
  const auto result = run({kObserverPath, "--host", "127.0.0.1", "--port", std::to_string(free_loopback_port()),
                           "--duration", "300ms", "--report", page});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: never connected to 127.0.0.1:"), std::string::npos) << result.err;
  std::ifstream in(page);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("ended with an error: never connected to 127.0.0.1:"), std::string::npos) << html.substr(0, 2000);
  EXPECT_NE(html.find("<td>seq-follows</td><td>MUST</td><td>not seen</td>"), std::string::npos) << "the rules table";
}

// The summary is put in place whole: a folder that is not there fails the run with the path
// named, and a file that is there is replaced, not written through.
TEST(ObserveE2E, TheJsonSummaryIsWrittenWholeOrFailsTheRun) {
  MosquittoBroker broker;
  TempDir dir("redodod-observe-json");
  const std::string missing = dir.file("no-such-folder/summary.json");
  auto result = run({kObserverPath, "--host", "127.0.0.1", "--port", std::to_string(broker.port()), "--duration", "200ms",
                     "--json", missing});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: write JSON summary error: " + missing + ": "), std::string::npos) << result.err;

  const std::string summary = dir.write("summary.json", "the previous run's");
  const std::string linked = dir.file("linked.json");
  std::filesystem::create_hard_link(summary, linked);
  result = run({kObserverPath, "--host", "127.0.0.1", "--port", std::to_string(broker.port()), "--duration", "200ms",
                "--json", summary});
  EXPECT_EQ(result.status, 0) << result.err;
  std::ifstream in(summary), old(linked);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string kept((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written.starts_with("{")) << written;
  EXPECT_EQ(kept, "the previous run's");  // a new file took the name
}

// The publisher is the broker itself, scripted in this process: every message leaves in one
// write at a known instant X, stamped X - D with D spread over 0 to 49 ms. They arrive in one
// read, so each latency is D + t, with t the write's transit, the same for all of them but
// for the observer's own handling of the batch (a fraction of a millisecond). Hence the
// reported percentiles, less the p50, must be D's within 1 ms, and the p50 lies between D's
// and D's plus the time until the test saw the observer count them. (Latencies under 64 ms
// keep the histogram's own error below 0.26 ms.)
TEST(ObserveE2E, LatencyPercentilesAreWithinAMillisecondOfKnownSendTimes) {
  constexpr int kMessages = 200;
  std::atomic<std::int64_t> sent_ms{0};  // read before the script ends
  std::vector<double> delays;
  ScriptedBroker broker([&](Peer& peer, std::size_t) {
    peer.expect(1);  // CONNECT
    peer.send(connack());
    peer.send(suback(peer.expect(8).packet_id(), 0x01));
    Bytes batch;
    const std::int64_t sent = now_ms();
    sent_ms = sent;
    for (int i = 0; i < kMessages; ++i) {
      const int delay = (i * 37) % 50;  // every value of 0..49, four times, in no order
      delays.push_back(delay);
      const Bytes packet = publish("spBv1.0/g/NDATA/n1", bytes_of(data(i % 256, 0, sent - delay)));
      batch.insert(batch.end(), packet.begin(), packet.end());
    }
    peer.send(batch);
    peer.wait_closed(15s);
  });
  ObserverRun observer(broker.port());
  ASSERT_TRUE(observer.wait_for_messages(kMessages)) << observer.err();
  const double counted_after_ms = static_cast<double>(now_ms() - sent_ms);
  EXPECT_EQ(observer.stop(), 0);
  broker.join();
  std::sort(delays.begin(), delays.end());
  auto truth = [&](double q) { return delays[static_cast<std::size_t>(std::ceil(q * kMessages)) - 1]; };
  const auto json = observer.json();
  auto reported = [&](const char* key) { return std::stod(json.at(std::string("latency_ms.") + key)); };
  const double p50 = reported("p50");
  EXPECT_GE(p50, truth(0.5) - 1.0);
  EXPECT_LE(p50, truth(0.5) + counted_after_ms + 1.0);
  for (const auto& [key, q] : {std::pair{"p90", 0.9}, {"p99", 0.99}, {"p99.9", 0.999}}) {
    SCOPED_TRACE(key);
    EXPECT_NEAR(reported(key) - p50, truth(q) - truth(0.5), 1.0);
  }
  EXPECT_EQ(json.at("latency_ms.samples"), std::to_string(kMessages));
  EXPECT_EQ(json.at("latency_ms.negative"), "0");
}

TEST(ObserveE2E, HostileBytesAreCountedNeverCrash) {
  MosquittoBroker broker;
  ObserverRun observer(broker.port());
  MosquittoObserver publisher(broker.port(), "scripted");
  std::mt19937 rng(28);
  const std::vector<std::string> topics = {"spBv1.0/g/NBIRTH/n", "spBv1.0/g/NDATA/n",  "spBv1.0/g/DBIRTH/n/d",
                                           "spBv1.0/g/NDEATH/n", "spBv1.0/STATE/h",   "spBv1.0/g/NDATA",
                                           "spBv1.0/g/XX/n",     "spBv1.0/g/DDATA/n/d/e", "spBv1.0/ /NCMD/ "};
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> bytes(rng() % 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    publisher.publish(topics[i % topics.size()], bytes);
  }
  ASSERT_TRUE(observer.wait_for_messages(300)) << observer.err();
  EXPECT_EQ(observer.stop(), 0);
  const auto json = observer.json();
  EXPECT_EQ(json.at("messages"), "300");
  EXPECT_NE(json.at("rules.topic-shape.failed"), "0");
  EXPECT_NE(json.at("rules.payload-decodes.failed"), "0");
}

// The simulator's traffic, observed from before it starts to after it stops.
class SimulatorTraffic : public ::testing::Test {
 protected:
  // Its payload timestamps count from 5: a counter, and plainly not a clock, unless
  // --clock-timestamps stamps them (--sparkplug3 always does).
  static constexpr const char* kSchema = R"(
group_id = "GE"

[timestamp]
start_time = 5
interval = "1"

[[node_devices]]
node = "E1"
[[node_devices.metrics]]
name = "temperature"
value = { type = "double", range = { min = 0.0, max = 100.0 } }

[[node_devices]]
node = "E1"
device = "D1"
[[node_devices.metrics]]
name = "speed"
value = { type = "uint16", fixed = 10 }

[[node_devices]]
node = "E2"
[[node_devices.metrics]]
name = "count"
value = { type = "int64", range = { min = 0, max = 9 } }

[[node_devices]]
node = "E2"
device = "D1"
[[node_devices.metrics]]
name = "label"
value = { type = "string", fixed = "x" }
)";

  // Runs the simulator with `options` until the observer has seen `messages`, stops it, and
  // once `deaths` NDEATHs are through (sent by it or by the broker for it) and the observer
  // has seen all that a witness subscribed alongside saw, returns the JSON summary.
  std::map<std::string, std::string> observe_run(std::vector<std::string> simulator_options,
                                                 std::vector<std::string> observer_options, std::uint64_t messages,
                                                 std::size_t deaths_expected) {
    MosquittoBroker broker;
    ObserverRun observer(broker.port(), observer_options);
    MosquittoObserver witness(broker.port(), "witness");
    witness.subscribe("spBv1.0/#", 1);
    const auto schema = std::filesystem::path(dir_.path()) / "schema.toml";
    std::ofstream(schema) << kSchema;
    simulator_options.push_back(schema.string());
    {
      auto simulator = start_program(against(broker.port(), "500ms", simulator_options));
      EXPECT_TRUE(observer.wait_for_messages(messages)) << observer.err() << simulator->err();
      simulator->send_signal(SIGTERM);
      EXPECT_TRUE(simulator->wait_exit(10s).has_value());
    }
    auto deaths = [](const std::vector<ReceivedMessage>& messages) {
      std::size_t n = 0;
      for (const ReceivedMessage& m : messages) n += m.topic.find("/NDEATH/") != std::string::npos;
      return n;
    };
    witness.wait_for([&](const std::vector<ReceivedMessage>& messages) { return deaths(messages) >= deaths_expected; },
                     10s);
    EXPECT_EQ(deaths(witness.messages()), deaths_expected);
    EXPECT_TRUE(observer.wait_for_messages(witness.messages().size())) << observer.err();
    EXPECT_EQ(observer.stop(), 0) << observer.err();
    return observer.json();
  }

  TempDir dir_{"redodod-observe-sim"};
};

TEST_F(SimulatorTraffic, CleanSparkplug3TrafficBreaksNoRule) {
  // Each node's own NDEATH, and its will, which DISCONNECT 0x04 asks the broker to send.
  const auto json = observe_run({"--sparkplug3"}, {"--fail-on-violation"}, 30, 4);
  EXPECT_EQ(json.at("violations"), "0") << json.at("rules.seq-follows.first");
  EXPECT_EQ(json.at("rules.seq-follows.result"), "\"passed\"");
  EXPECT_EQ(json.at("rules.ndeath-bdseq-matches.result"), "\"passed\"");
  EXPECT_EQ(json.at("latency_ms.not_a_clock"), "0");
  EXPECT_EQ(json.at("by_type.NDEATH.messages"), "4");
  EXPECT_EQ(json.at("nodes_online"), "0");
}

TEST_F(SimulatorTraffic, CleanDefaultTrafficBreaksNoRuleOfItsProfile) {
  const auto json = observe_run({"--clock-timestamps"}, {"--profile", "default", "--fail-on-violation"}, 30, 2);
  EXPECT_EQ(json.at("violations"), "0");
  EXPECT_EQ(json.at("rules.seq-follows.result"), "\"passed\"");
  EXPECT_EQ(json.at("latency_ms.not_a_clock"), "0") << "--clock-timestamps stamps with the clock";
  EXPECT_NE(json.at("latency_ms.samples"), "0");
  EXPECT_EQ(json.at("latency_ms.negative"), "0");
  EXPECT_EQ(json.at("by_type.NDEATH.messages"), "2") << "the wills";
}

TEST_F(SimulatorTraffic, DefaultTimestampsAreACounterWithoutTheOption) {
  const auto json = observe_run({}, {"--profile", "default"}, 10, 2);
  EXPECT_EQ(json.at("violations"), "0");
  EXPECT_NE(json.at("latency_ms.not_a_clock"), "0");
  EXPECT_EQ(json.at("latency_ms.samples"), "0");
}

// The simulator's declared faults, one window each on E1: the observer finds each by its
// kind, on E1's topics only, once.
TEST_F(SimulatorTraffic, InjectedFaultsAreFoundByKindOnTheirNodeOnly) {
  const auto scenario = std::filesystem::path(dir_.path()) / "scenario.toml";
  std::ofstream(scenario) << R"(
[[fault]]
kind = "seq_gap"
nodes = "E1"
start = "1s"
duration = "1s"
count = 1
skip = 2
[[fault]]
kind = "seq_repeat"
nodes = "E1"
start = "2s"
duration = "1s"
count = 1
[[fault]]
kind = "unknown_alias"
nodes = "E1"
start = "3s"
duration = "1s"
count = 1
[[fault]]
kind = "bad_payload"
nodes = "E1"
start = "4s"
duration = "1s"
count = 1
)";
  // Four entities every 500 ms: past the last window (4.5 s) by a second.
  const auto json = observe_run({"--scenario", scenario.string()}, {"--profile", "default"}, 48, 2);
  EXPECT_EQ(failed_rules(json), (std::map<std::string, std::string>{
                                    {"metric-known", "1"}, {"payload-decodes", "1"}, {"seq-follows", "2"}}));
  for (const char* rule : {"seq-follows", "metric-known", "payload-decodes"}) {
    const std::string first = json.at(std::string("rules.") + rule + ".first");
    EXPECT_THAT(first, testing::HasSubstr("/E1")) << rule;
    EXPECT_THAT(first, testing::Not(testing::HasSubstr("/E2"))) << rule;
  }
  EXPECT_EQ(json.at("loss.seq_gaps"), "1");
  EXPECT_EQ(json.at("loss.missing"), "2");
  EXPECT_EQ(json.at("loss.repeats"), "1");
  EXPECT_EQ(json.at("rebirth_causes.seq"), "2");
  EXPECT_EQ(json.at("rebirth_causes.unknown_metric"), "1");
}

}  // namespace
}  // namespace radaz_ivozo::test_support
