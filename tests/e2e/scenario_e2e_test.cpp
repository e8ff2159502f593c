// Scenarios against a real broker, watched by an independent client: each fault kind shows
// on exactly the node it was declared for, inside its window, while every other message of
// the run stays well formed and in order; seeded runs repeat their values.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sparkplug_b.pb.h"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"
#include "support/program.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;
using SpbPayload = org::eclipse::tahu::protobuf::Payload;

// Nodes N0, N1, N2, each with device D0; values drawn, so that seeded runs can be compared.
std::string fleet_schema() {
  std::string text = "group_id = \"G\"\n[timestamp]\ninterval = \"1000\"\n";
  auto metric = [](const char* name, const char* value) {
    return std::string("[[node_devices.metrics]]\nname = \"") + name + "\"\nvalue = " + value + "\n";
  };
  for (const char* node : {"N0", "N1", "N2"}) {
    text += std::string("[[node_devices]]\nnode = \"") + node + "\"\n" +
            metric("n", R"({ type = "int64", range = { min = 0, max = 1000000000 } })");
    text += std::string("[[node_devices]]\nnode = \"") + node + "\"\ndevice = \"D0\"\n" +
            metric("a", R"({ type = "int64", range = { min = 0, max = 1000000000 } })") +
            metric("b", R"({ type = "double", range = { min = 0.0, max = 1.0 } })");
  }
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Arrivals are measured on the monotonic clock: the system clock may be stepped mid-run.
using Launched = std::chrono::steady_clock::time_point;

std::int64_t ms_since(Launched launched, std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - launched).count();
}

// The runs stamp payloads with the clock (--clock-timestamps), so that the test reads when the
// program made each message by its own clock: arrivals lag by a start-up and a delivery that
// a loaded machine stretches to hundreds of milliseconds. The fault windows count from the
// program's start, which lies between the launch and its first payload; a skewed payload is
// far in the future and tells nothing of the time.
std::optional<std::int64_t> stamp_of(const std::vector<std::uint8_t>& payload) {
  SpbPayload p;
  if (!p.ParseFromArray(payload.data(), int(payload.size())) || !p.has_timestamp()) return std::nullopt;
  const auto stamp = static_cast<std::int64_t>(p.timestamp());
  if (stamp > now_ms() + 60'000) return std::nullopt;
  return stamp;
}

// Waits until the program has run `span` by its own clock: a payload stamped that long after
// the first of the run (bounded).
bool ran_for(MosquittoObserver& observer, std::chrono::milliseconds span) {
  return observer.wait_for(
      [&](const std::vector<ReceivedMessage>& messages) {
        std::optional<std::int64_t> first;
        for (const ReceivedMessage& m : messages) {
          if ((first = stamp_of(m.payload))) break;
        }
        const auto last = messages.empty() ? std::nullopt : stamp_of(messages.back().payload);
        return first && last && *last - *first >= span.count();
      },
      span + 10s);
}

constexpr std::uint64_t kUnknownAlias = std::uint64_t{1} << 62;

// One message as an observer of one entity (a node or a device) reads it.
struct Seen {
  std::string type;  // "BIRTH", "DATA", "DEATH"
  std::optional<SpbPayload> payload;  // none: the bytes do not decode
  std::int64_t at_ms = 0;  // arrival, since the run was launched
  std::optional<std::int64_t> stamp;  // the payload's timestamp: when the program made it
  std::size_t order = 0;   // among every message of the run, as they arrived
};

// An entity's messages as a failure shows them: type, seq and arrival ("DATA 7 @612").
std::string described(const std::vector<Seen>& seen) {
  std::string text;
  for (const Seen& s : seen) {
    text += "\n  " + s.type + " " + (s.payload ? std::to_string(s.payload->seq()) : std::string("?")) + " @" +
            std::to_string(s.at_ms) + " #" + std::to_string(s.order);
  }
  return text;
}

// What an observer finds wrong in one entity's messages: seq numbers that do not follow on,
// DATA of an entity not born (after its node's death), aliases no birth gave, bytes that do
// not decode.
struct Findings {
  int gaps = 0, repeats = 0, swaps = 0, unknown_aliases = 0, undecodable = 0, data_before_birth = 0;
  int births = 0, deaths = 0, data = 0;
  std::vector<Seen> faulty;  // the messages of the above
  bool clean() const {
    return gaps + repeats + swaps + unknown_aliases + undecodable + data_before_birth == 0;
  }
};

class ScenarioE2e : public ProgramTest {
 protected:
  std::string scenario_file(const std::string& text) { return dir_.write("scenario.toml", text); }

  // Messages of the group by entity ("N1", "N1/D0"), in arrival order; a node's death marks
  // its devices unborn too.
  static std::map<std::string, std::vector<Seen>> by_entity(const std::vector<ReceivedMessage>& messages,
                                                           Launched launched) {
    std::map<std::string, std::vector<Seen>> out;
    std::size_t order = 0;
    for (const ReceivedMessage& m : messages) {
      // spBv1.0/G/<N|D><TYPE>/<node>[/<device>]
      std::vector<std::string> levels;
      std::size_t from = 0;
      for (std::size_t slash; (slash = m.topic.find('/', from)) != std::string::npos; from = slash + 1) {
        levels.push_back(m.topic.substr(from, slash - from));
      }
      levels.push_back(m.topic.substr(from));
      if (levels.size() < 4 || levels[2].size() < 2 || levels[2].ends_with("CMD")) continue;
      Seen seen;
      seen.type = levels[2].substr(1);
      seen.at_ms = ms_since(launched, m.arrived);
      seen.stamp = stamp_of(m.payload);
      seen.order = order++;
      SpbPayload p;
      if (p.ParseFromArray(m.payload.data(), int(m.payload.size()))) seen.payload = std::move(p);
      out[levels[3] + (levels.size() > 4 ? "/" + levels[4] : "")].push_back(std::move(seen));
    }
    return out;
  }

  static Findings findings(const std::vector<Seen>& seen, const std::vector<Seen>* node) {
    Findings f;
    std::optional<std::uint64_t> last;
    bool born = false;
    // Until its first birth, an entity's data is the default mode's start when the connection
    // is slower than an interval (payloads made meanwhile are sent before the births), not a
    // fault; what counts is data between a death and the birth after it.
    bool ever_born = false;
    std::set<std::uint64_t> aliases;
    std::size_t node_deaths_seen = 0;
    auto fault = [&](int& counter, const Seen& message) {
      ++counter;
      f.faulty.push_back(message);
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const Seen& s = seen[i];
      // A device is unborn again once its node's death arrived before this message.
      if (node) {
        std::size_t deaths = 0;
        for (const Seen& n : *node) deaths += n.type == "DEATH" && n.order < s.order ? 1 : 0;
        if (deaths > node_deaths_seen) born = false;
        node_deaths_seen = deaths;
      }
      if (s.type == "DEATH") {
        ++f.deaths;
        born = false;
        continue;
      }
      if (!s.payload) {
        fault(f.undecodable, s);
        continue;
      }
      const std::uint64_t seq = s.payload->seq();
      if (s.type == "BIRTH") {
        ++f.births;
        born = ever_born = true;
        for (const auto& metric : s.payload->metrics()) aliases.insert(metric.alias());
      } else {
        ++f.data;
        if (!born && ever_born) fault(f.data_before_birth, s);
        for (const auto& metric : s.payload->metrics()) {
          if (ever_born && !aliases.contains(metric.alias())) fault(f.unknown_aliases, s);
        }
      }
      if (last) {
        const std::uint64_t expected = (*last + 1) % 256;
        const bool next_is_skipped = i + 1 < seen.size() && seen[i + 1].payload && seen[i + 1].payload->seq() == expected;
        if (seq == *last) {
          fault(f.repeats, s);
        } else if (seq == (expected + 1) % 256 && next_is_skipped) {
          fault(f.swaps, s);
          ++i;  // the late one
          last = seq;
          continue;
        } else if (seq != expected) {
          fault(f.gaps, s);
        }
      }
      last = seq;
    }
    return f;
  }

  struct Watched {
    std::map<std::string, Findings> findings;
    std::map<std::string, std::vector<Seen>> seen;
    std::vector<std::string> lines;
    std::string err;
    std::int64_t launched_ms = 0;  // the system clock just before the launch
    std::int64_t first_stamp = 0;  // the first payload's stamp

    // When the program made `s`, in ms since its start by its own clock, lies within these.
    std::int64_t made_at_least(const Seen& s) const { return *s.stamp - first_stamp; }
    std::int64_t made_at_most(const Seen& s) const { return *s.stamp - launched_ms; }
    // The messages of `type` of `entity` that the program surely made within [from, to).
    int made_within(const std::string& entity, const std::string& type, std::int64_t from, std::int64_t to) const {
      int n = 0;
      if (auto it = seen.find(entity); it != seen.end()) {
        for (const Seen& s : it->second) {
          n += s.type == type && s.stamp && made_at_least(s) >= from && made_at_most(s) < to ? 1 : 0;
        }
      }
      return n;
    }
  };

  // Runs the fleet with `options` until it has run `run_for` by its own clock, then SIGINT;
  // `during` may act meanwhile.
  Watched watch(std::vector<std::string> options, std::chrono::milliseconds run_for,
                const std::function<void(MosquittoObserver&, ChildProcess&)>& during = {}) {
    MosquittoBroker broker;
    MosquittoObserver observer(broker.port());
    observer.subscribe("spBv1.0/#");
    const Launched launched = std::chrono::steady_clock::now();
    const std::int64_t launched_ms = now_ms();
    options.push_back("--clock-timestamps");
    options.push_back(schema_file(fleet_schema()));
    auto program = start_program(against(broker.port(), "100ms", options));
    if (during) during(observer, *program);
    EXPECT_TRUE(ran_for(observer, run_for)) << program->err();
    program->send_signal(SIGINT);
    EXPECT_EQ(program->wait_exit(5s), 0) << program->err();
    observer.wait_for_topic("spBv1.0/G/NDEATH/N0", 1, 2s);
    Watched w;
    w.seen = by_entity(observer.messages(), launched);
    w.launched_ms = launched_ms;
    w.first_stamp = std::numeric_limits<std::int64_t>::max();
    for (const auto& [entity, seen] : w.seen) {
      for (const Seen& s : seen) {
        if (s.stamp) w.first_stamp = std::min(w.first_stamp, *s.stamp);
      }
    }
    for (const auto& [entity, seen] : w.seen) {
      const auto slash = entity.find('/');
      const std::vector<Seen>* node = slash == std::string::npos ? nullptr : &w.seen[entity.substr(0, slash)];
      w.findings[entity] = findings(seen, node);
    }
    w.lines = program->lines_starting("fault ");
    w.err = program->err();
    return w;
  }
};

TEST_F(ScenarioE2e, EachFaultShowsOnItsNodeInsideItsWindowAndNowhereElse) {
  struct Row {
    const char* kind;
    const char* options;  // of the fault table, after its kind, nodes and window
    std::function<void(const Findings& node, const Findings& device)> expect;
  };
  auto one_of = [](int Findings::*counter) {
    return [counter](const Findings& node, const Findings& device) { EXPECT_EQ(node.*counter + device.*counter, 1); };
  };
  const Row rows[] = {
      {"seq_gap", "count = 1\nskip = 2", one_of(&Findings::gaps)},
      {"seq_repeat", "count = 1", one_of(&Findings::repeats)},
      {"out_of_order", "count = 1", one_of(&Findings::swaps)},
      {"unknown_alias", "count = 1", one_of(&Findings::unknown_aliases)},
      {"bad_payload", "count = 1", one_of(&Findings::undecodable)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::string scenario = std::string("[[fault]]\nkind = \"") + row.kind +
                                 "\"\nnodes = \"N1\"\nstart = \"600ms\"\nduration = \"800ms\"\n" + row.options + "\n";
    const std::string report = dir_.file("run.html");
    Watched w = watch({"--scenario", scenario_file(scenario), "--report", report}, 2000ms);
    ASSERT_EQ(w.lines.size(), 1u) << w.err;
    // The report marks the injection with its line.
    std::ifstream page(report);
    const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find(w.lines[0]), std::string::npos);
    EXPECT_TRUE(w.lines[0].starts_with(std::string("fault ") + row.kind + " N1")) << w.lines[0];
    for (const char* other : {"N0", "N0/D0", "N2", "N2/D0"}) {
      EXPECT_TRUE(w.findings[other].clean()) << other << described(w.seen[other]);
      EXPECT_GT(w.findings[other].data, 5) << other;
    }
    const Findings& node = w.findings["N1"];
    const Findings& device = w.findings["N1/D0"];
    row.expect(node, device);
    // Made inside the window: not before its start, not after its end (bytes that do not
    // decode carry no stamp; they cannot have arrived before the window).
    for (const Findings* f : {&node, &device}) {
      for (const Seen& s : f->faulty) {
        EXPECT_GE(s.stamp ? w.made_at_most(s) : s.at_ms, 600) << described({s});
        if (s.stamp) {
          EXPECT_LT(w.made_at_least(s), 1400) << described({s});
        }
      }
    }
    EXPECT_NE(w.err.find("faults total 1 (" + std::string(row.kind) + " 1)"), std::string::npos) << w.err;
  }
}

std::string fault_table(const std::string& kind, const std::string& window, const std::string& more) {
  return "[[fault]]\nkind = \"" + kind + "\"\nnodes = \"N1\"\n" + window + more + "\n";
}

// The kinds that take the connection away: the broker publishes the will of a drop, the node
// its own NDEATH when it leaves; births follow when it is back, and nothing in between.
TEST_F(ScenarioE2e, DropsAndLeavesTakeTheNodeAwayAndBringItBackBornAgain) {
  const std::string window = "start = \"600ms\"\nduration = \"800ms\"\n";
  struct Row {
    const char* kind;
    const char* more;
    std::int64_t away_from, away_to;  // ms after the launch with nothing of N1
  };
  const Row rows[] = {
      {"flap", "count = 1\ndown = \"400ms\"", 1100, 1350},
      {"offline", "", 700, 1350},
      {"data_before_birth", "count = 1", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Watched w = watch({"--scenario", scenario_file(fault_table(row.kind, window, row.more))}, 2200ms);
    ASSERT_EQ(w.lines.size(), 1u) << w.err;
    const Findings& node = w.findings["N1"];
    const Findings& device = w.findings["N1/D0"];
    EXPECT_EQ(node.deaths, 2);  // and the will at the end
    EXPECT_EQ(node.births, 2);
    EXPECT_EQ(device.births, 2);
    EXPECT_EQ(w.made_within("N1", "DATA", row.away_from, row.away_to), 0) << described(w.seen["N1"]);
    EXPECT_EQ(w.made_within("N1/D0", "DATA", row.away_from, row.away_to), 0) << described(w.seen["N1/D0"]);
    EXPECT_EQ(device.data_before_birth, row.kind == std::string("data_before_birth") ? 1 : 0)
        << described(w.seen["N1/D0"]) << "\nof N1:" << described(w.seen["N1"]);
    EXPECT_EQ(node.data_before_birth, 0) << described(w.seen["N1"]);
    EXPECT_EQ(node.gaps + node.repeats + device.gaps + device.repeats, 0);
    for (const char* other : {"N0", "N0/D0", "N2", "N2/D0"}) {
      EXPECT_TRUE(w.findings[other].clean()) << other << described(w.seen[other]);
      EXPECT_EQ(w.findings[other].births, 1) << other;
    }
  }
}

TEST_F(ScenarioE2e, WindowsChangeTheNodesTrafficForTheirSpanOnly) {
  const std::string window = "start = \"500ms\"\nduration = \"1s\"\n";
  {
    SCOPED_TRACE("clock_skew");
    Watched w = watch({"--scenario", scenario_file(fault_table("clock_skew", window, "offset = \"1000000s\""))}, 2000ms);
    // A shift of a billion milliseconds stands out; taken off again, the stamp says when the
    // payload was made (a few milliseconds of slack for the two clocks' reading apart).
    constexpr std::int64_t kOffset = 1'000'000'000;
    for (const char* entity : {"N0", "N1", "N1/D0"}) {
      for (const Seen& s : w.seen[entity]) {
        if (s.type != "DATA" || !s.payload) continue;
        const auto stamp = static_cast<std::int64_t>(s.payload->timestamp());
        const bool shifted = stamp > w.launched_ms + kOffset / 2;
        Seen made = s;
        made.stamp = shifted ? stamp - kOffset : stamp;
        const bool inside = w.made_at_least(made) >= 520 && w.made_at_most(made) < 1480;
        const bool outside = w.made_at_most(made) < 480 || w.made_at_least(made) >= 1520;
        if (std::string(entity) == "N0" || outside) {
          EXPECT_FALSE(shifted) << entity << described({made});
        }
        if (std::string(entity) != "N0" && inside) {
          EXPECT_TRUE(shifted) << entity << described({made});
        }
      }
    }
  }
  {
    SCOPED_TRACE("burst");
    Watched w = watch({"--scenario", scenario_file(fault_table("burst", window, "factor = 5"))}, 2000ms);
    const int quick = w.made_within("N1/D0", "DATA", 600, 1400);
    const int usual = w.made_within("N0/D0", "DATA", 600, 1400);
    EXPECT_GE(quick, 3 * usual) << quick << " against " << usual;
    EXPECT_LE(w.made_within("N1/D0", "DATA", 1600, 2000), usual);
    EXPECT_TRUE(w.findings["N1/D0"].clean());
  }
  {
    SCOPED_TRACE("ignore_rebirth");
    Watched w = watch({"--scenario", scenario_file(fault_table("ignore_rebirth", window, ""))}, 2200ms,
                      [](MosquittoObserver& observer, ChildProcess& program) {
                        ASSERT_TRUE(program.wait_for_lines(
                            [](const std::string& line) { return line.starts_with("fault ignore_rebirth N1"); }, 1, 3s));
                        observer.publish("spBv1.0/G/NCMD/N1", "");
                        observer.publish("spBv1.0/G/NCMD/N0", "");
                        ASSERT_TRUE(ran_for(observer, 1600ms));  // past the window
                        observer.publish("spBv1.0/G/NCMD/N1", "");
                      });
    EXPECT_EQ(w.findings["N0"].births, 2);
    // The command inside the window is not answered, the one after it is.
    EXPECT_EQ(w.findings["N1"].births, 2);
  }
}

// The same faults with --sparkplug3, where seq numbers are the node's and a leave is the 3.0
// one: the findings are counted over the node's whole sequence.
TEST_F(ScenarioE2e, TheSparkplug3ModeInjectsTheSameFaults) {
  const std::string window = "start = \"600ms\"\nduration = \"800ms\"\n";
  for (const char* kind : {"seq_gap", "unknown_alias", "bad_payload"}) {
    SCOPED_TRACE(kind);
    Watched w = watch({"--sparkplug3", "--scenario", scenario_file(fault_table(kind, window, "count = 1"))}, 2000ms);
    ASSERT_EQ(w.lines.size(), 1u) << w.err;
    EXPECT_TRUE(w.lines[0].starts_with(std::string("fault ") + kind + " N1")) << w.lines[0];
    // One sequence per node: merge the node's and its device's messages in arrival order.
    auto merged = [&](const std::string& node) {
      std::vector<Seen> all = w.seen[node];
      for (const Seen& s : w.seen[node + "/D0"]) all.push_back(s);
      std::sort(all.begin(), all.end(), [](const Seen& a, const Seen& b) { return a.order < b.order; });
      return findings(all, nullptr);
    };
    const Findings n1 = merged("N1");
    EXPECT_EQ(n1.gaps + n1.unknown_aliases + n1.undecodable, 1);
    for (const char* other : {"N0", "N2"}) EXPECT_TRUE(merged(other).clean()) << other;
  }
}

// The values of the k-th data payload of every entity, in order.
std::map<std::string, std::vector<std::string>> values_of(const std::map<std::string, std::vector<Seen>>& seen,
                                                          std::size_t first) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [entity, messages] : seen) {
    for (const Seen& s : messages) {
      if (s.type != "DATA" || !s.payload || out[entity].size() == first) continue;
      std::string values;
      for (const auto& m : s.payload->metrics()) values += std::to_string(m.long_value()) + "/" + std::to_string(m.double_value()) + " ";
      out[entity].push_back(values);
    }
  }
  return out;
}

TEST_F(ScenarioE2e, ASeedGivesTheSameValuesInEveryRunShardAndAfterARebirth) {
  constexpr std::size_t kFirst = 8;
  const auto one = values_of(watch({"--seed", "7"}, 1300ms).seen, kFirst);
  for (const auto& [entity, values] : one) ASSERT_EQ(values.size(), kFirst) << entity;
  EXPECT_EQ(one, values_of(watch({"--seed", "7"}, 1300ms).seen, kFirst));
  EXPECT_NE(one, values_of(watch({"--seed", "8"}, 1300ms).seen, kFirst));

  // A rebirth in the middle: births draw from a stream of their own.
  const auto reborn = watch({"--seed", "7"}, 1300ms, [](MosquittoObserver& observer, ChildProcess&) {
    ASSERT_TRUE(observer.wait_for_topic("spBv1.0/G/NDATA/N1", 3, 3s));
    observer.publish("spBv1.0/G/NCMD/N1", "");
  });
  EXPECT_EQ(reborn.findings.at("N1").births, 2);
  EXPECT_EQ(one, values_of(reborn.seen, kFirst));

  // Two processes, a shard each, against one broker.
  MosquittoBroker broker;
  MosquittoObserver observer(broker.port());
  observer.subscribe("spBv1.0/#");
  const std::string schema = schema_file(fleet_schema());
  const Launched launched = std::chrono::steady_clock::now();
  auto first = start_program(against(broker.port(), "100ms", {"--seed", "7", "--shard", "0/2", "--clock-timestamps", schema}));
  auto second = start_program(against(broker.port(), "100ms", {"--seed", "7", "--shard", "1/2", "--clock-timestamps", schema}));
  // Each shard's first payloads are in, whenever each one started.
  EXPECT_TRUE(observer.wait_for(
      [&](const std::vector<ReceivedMessage>& messages) {
        std::map<std::string, std::size_t> data;
        for (const ReceivedMessage& m : messages) data[m.topic] += m.topic.find("DATA/") != std::string::npos;
        return std::count_if(data.begin(), data.end(), [&](const auto& d) { return d.second >= kFirst; }) == 6;
      },
      15s));
  for (auto* program : {first.get(), second.get()}) {
    program->send_signal(SIGINT);
    EXPECT_EQ(program->wait_exit(5s), 0) << program->err();
  }
  EXPECT_EQ(one, values_of(by_entity(observer.messages(), launched), kFirst));
}

}  // namespace
}  // namespace radaz_ivozo::test_support
