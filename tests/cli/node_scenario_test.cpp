/*
 * Checks how NodeScenario turns a run's faults into steps for one node and its devices, at chosen
 * instants. plant builds the entities and Fleet holds the shared ScenarioRun. Fleet's injected
 * callback records each fault line and a count per kind. Each test asks the scenario's data, node,
 * interval, ignores_rebirth and data_before_birth for their answers, then compares them and the
 * recorded lines with what the fault windows imply. Seeded draws are also checked: equal for the
 * same seed and payload number, different between entities.
 */
#include "node_scenario.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "lib/random.hpp"

namespace radaz_ivozo::redodod {
namespace {

using namespace std::chrono_literals;
using Clock = NodeScenario::Clock;
using Twist = NodeScenario::Twist;
using What = NodeScenario::NodeStep::What;

// Element 0 is the node itself and elements 1..devices are its devices gw1, gw2, …, so
// plant("plant1", 2) gives plant1, plant1/gw1 and plant1/gw2. All of them share one list of
// `metrics` bool metrics named m0, m1, … and one timestamp schema.
std::vector<fake_spb::NodeDeviceFaker> plant(std::string node_id, int devices, int metrics = 3) {
  fake_spb::MetricList list;
  for (int i = 0; i < metrics; ++i) {
    fake_spb::MetricSchema m;
    m.name = "m" + std::to_string(i);
    m.value = fake_spb::ValueSchema{fake_json::BoolSchema{true}};
    list.push_back(std::move(m));
  }
  // One const list behind a shared pointer, handed to every entity the loop below creates.
  auto shared = std::make_shared<const fake_spb::MetricList>(std::move(list));
  auto ts = std::make_shared<const fake_json::TimestampSchema>(
      fake_json::TimestampValue(std::int64_t{0}), fake_json::TimestampInterval{fake_json::TimestampInterval::Unit::None, 1});
  std::vector<fake_spb::NodeDeviceFaker> out;
  out.push_back(fake_spb::NodeDeviceFaker::new_node("G", ts, node_id, shared));
  for (int d = 0; d < devices; ++d) {
    out.push_back(fake_spb::NodeDeviceFaker::new_device("G", ts, node_id, "gw" + std::to_string(d + 1), shared));
  }
  return out;
}

// Test harness around one ScenarioRun starting at 1000 s with a 1 s interval. Every injection
// reported by the run lands in lines and in counted at the kind's index, so a test can check both
// the text and how many times each kind fired.
struct Fleet {
  std::shared_ptr<ScenarioRun> run = std::make_shared<ScenarioRun>();
  std::vector<std::string> lines;
  std::array<int, kFaultKinds> counted{};
  NodeScenario::OddsCache odds;

  Fleet() {
    run->start = Clock::time_point{} + 1000s;
    run->interval = 1s;
    // The callback captures this, so a Fleet must stay where it is for as long as run may still
    // call it.
    run->injected = [this](FaultKind kind, const std::string& line) {
      lines.push_back(line);
      ++counted[static_cast<std::size_t>(kind)];
    };
  }
  // Appends a fault aimed at `nodes` with the window [10 s, 20 s) after start and count 2. The
  // returned reference lets a test change fields such as skip or down before node() builds the
  // scenario.
  FaultSchema& fault(FaultKind kind, std::string nodes = "plant1") {
    FaultSchema& f = run->faults.emplace_back();
    f.kind = kind;
    f.nodes = std::move(nodes);
    f.start = 10s;
    f.duration = 10s;
    f.count = 2;
    return f;
  }
  // The first entity is passed as the node and the rest, through subspan(1), as its devices. The
  // first test shows the result is null when no fault hits this node and no seed is set.
  std::unique_ptr<NodeScenario> node(const std::vector<fake_spb::NodeDeviceFaker>& entities) {
    return NodeScenario::make(run, entities.front(), std::span(entities).subspan(1), odds);
  }
  // Turns an offset from the run's start into the absolute clock time the scenario methods take.
  Clock::time_point at(std::chrono::nanoseconds t) const { return run->start + t; }
};

// A fault aimed only at plant2 still gives null for plant1. Setting a seed alone is enough for
// make to return a scenario.
TEST(NodeScenario, APlainRunOrANodeNoFaultHitsKeepsNoState) {
  Fleet r;
  auto entities = plant("plant1", 2);
  EXPECT_EQ(r.node(entities), nullptr);
  r.fault(FaultKind::SeqGap, "plant2");
  EXPECT_EQ(r.node(entities), nullptr);
  r.run->seed = 7;
  EXPECT_NE(r.node(entities), nullptr);
}

// Each message kind, counted twice in [10s, 20s): the injections fall at 12.5 s and 17.5 s,
// each taken by the next data payload, nothing before or after.
TEST(NodeScenario, MessageFaultsAlterTheNextPayloadsInTheirWindowOnly) {
  // Per message kind: the twist it should produce, whether it sets unknown_alias instead, and the
  // first line it should log.
  struct Row {
    FaultKind kind;
    Twist twist;
    bool unknown_alias;
    const char* line;
  };
  const Row rows[] = {
      {FaultKind::SeqGap, Twist::SeqGap, false, "fault seq_gap plant1/gw3: seq 17 skipped to 19"},
      {FaultKind::SeqRepeat, Twist::SeqRepeat, false, "fault seq_repeat plant1/gw3: seq 16 sent again"},
      {FaultKind::OutOfOrder, Twist::OutOfOrder, false, "fault out_of_order plant1/gw3: seq 18 sent before seq 17"},
      {FaultKind::UnknownAlias, Twist::None, true,
       "fault unknown_alias plant1/gw3: alias 4611686018427387904 in seq 17"},
      {FaultKind::BadPayload, Twist::BadPayload, false,
       "fault bad_payload plant1/gw3: a DATA cut short by its last byte, seq 17 not taken"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(name_of(row.kind));
    Fleet r;
    // skip = 2 is only observed for SeqGap, where it shows as step.skip and in the logged line
    // "seq 17 skipped to 19".
    r.fault(row.kind).skip = 2;
    auto entities = plant("plant1", 3);
    auto node = r.node(entities);
    ASSERT_NE(node, nullptr);
    std::vector<int> injected_at;
    for (int s = 0; s < 30; ++s) {
      // Entity index 3 is gw3, because index 0 is the node. 17 is the sequence number that the
      // expected lines quote.
      auto step = node->data(3, r.at(std::chrono::seconds(s)), 17);
      // UnknownAlias leaves twist at None and only sets the option, so both have to be checked to
      // catch every injection.
      if (step.twist != Twist::None || step.options.unknown_alias) {
        EXPECT_EQ(step.twist, row.twist);
        EXPECT_EQ(step.options.unknown_alias, row.unknown_alias);
        if (row.kind == FaultKind::SeqGap) {
          EXPECT_EQ(step.skip, 2);
        }
        injected_at.push_back(s);
      }
    }
    EXPECT_EQ(injected_at, (std::vector<int>{13, 18}));
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], row.line);
    EXPECT_EQ(r.counted[static_cast<std::size_t>(row.kind)], 2);
  }
}

TEST(NodeScenario, ConnectionFaultsDropTheConnectionAndDataBeforeBirthComesAfter) {
  Fleet r;
  r.fault(FaultKind::Flap).down = 3s;
  r.fault(FaultKind::DataBeforeBirth).count = 1;
  auto entities = plant("plant1", 2);
  auto node = r.node(entities);
  // The flap's injections fall at 12.5 s and 17.5 s, and data_before_birth's single one at 15 s,
  // so the earliest pending instant is 12.5 s.
  EXPECT_EQ(node->next_due(), r.at(12500ms));
  EXPECT_EQ(node->node(r.at(12s)).what, What::None);
  auto flap = node->node(r.at(13s));
  EXPECT_EQ(flap.what, What::Drop);
  EXPECT_EQ(flap.away, 3s);
  // No reconnection has happened yet, so there is nothing to hand out.
  EXPECT_EQ(node->data_before_birth(), std::nullopt);
  // Data payloads never take a connection fault.
  EXPECT_EQ(node->data(0, r.at(15s), 1).twist, Twist::None);
  EXPECT_EQ(node->node(r.at(15s)).what, What::Drop);  // data_before_birth at 15 s
  // After the drop at 15 s, entity index 1 (gw1) is handed out once; the next call returns nullopt
  // again.
  EXPECT_EQ(node->data_before_birth(), 1u);
  EXPECT_EQ(node->data_before_birth(), std::nullopt);
  EXPECT_EQ(node->node(r.at(18s)).what, What::Drop);  // the second flap at 17.5 s
  // At 40 s both windows are over and both counts are spent.
  EXPECT_EQ(node->node(r.at(40s)).what, What::None);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "fault flap plant1: connection dropped without DISCONNECT, back in 3s",
                         "fault data_before_birth plant1/gw1: DDATA before DBIRTH after a reconnection",
                         "fault flap plant1: connection dropped without DISCONNECT, back in 3s"}));
}

// Three window faults share [10 s, 20 s), while offline has [30 s, 40 s). Each window fault logs
// exactly once, when it is first seen active.
TEST(NodeScenario, WindowFaultsHoldForTheirWindowAndAreOneInjectionEach) {
  Fleet r;
  r.fault(FaultKind::Offline).start = 30s;
  r.fault(FaultKind::IgnoreRebirth);
  r.fault(FaultKind::ClockSkew).offset = -90s;
  auto& burst = r.fault(FaultKind::Burst);
  burst.factor = 4;
  auto entities = plant("plant1", 1);
  auto node = r.node(entities);
  // At 9 s no window is open yet, so the defaults show: no ignoring, the 1 s interval, no
  // timestamp shift.
  EXPECT_FALSE(node->ignores_rebirth(r.at(9s)));
  EXPECT_EQ(node->interval(r.at(9s)), 1s);
  EXPECT_EQ(node->data(1, r.at(9s), 0).options.timestamp_shift, 0);
  // The shared window opening at 10 s comes before offline's at 30 s.
  EXPECT_EQ(node->next_due(), r.at(10s));
  // First seen active at 12 s, so each window fault logs "for 8s", the time left until 20 s.
  EXPECT_TRUE(node->ignores_rebirth(r.at(12s)));
  // The 1 s interval divided by factor 4 gives 250 ms.
  EXPECT_EQ(node->interval(r.at(12s)), 250ms);
  // The shift is given in milliseconds: -90 s becomes -90000.
  EXPECT_EQ(node->data(1, r.at(12s), 0).options.timestamp_shift, -90000);
  // The window is half-open, so at 20 s it has already closed.
  EXPECT_FALSE(node->ignores_rebirth(r.at(20s)));
  EXPECT_EQ(node->interval(r.at(20s)), 1s);
  EXPECT_EQ(node->node(r.at(29s)).what, What::None);
  const auto leave = node->node(r.at(31s));
  // Seen at 31 s inside [30 s, 40 s), so the node is away for 40 s − 31 s = 9 s.
  EXPECT_EQ(leave.what, What::Leave);
  EXPECT_EQ(leave.away, 9s);
  // An offline window is a single injection, so it does not leave again at 32 s.
  EXPECT_EQ(node->node(r.at(32s)).what, What::None);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"fault ignore_rebirth plant1: rebirth commands ignored for 8s",
                                               "fault clock_skew plant1: timestamps shifted by -90s for 8s",
                                               "fault burst plant1: interval divided by 4 for 8s",
                                               "fault offline plant1: NDEATH and DISCONNECT, back in 9s"}));
}

TEST(NodeScenario, ProbabilityFaultsDrawOncePerIntervalAndAgreeBetweenRuns) {
  auto injections = [](std::uint64_t seed) {
    Fleet r;
    r.run->seed = seed;
    auto& f = r.fault(FaultKind::SeqRepeat);
    // Dropping count leaves probability 0.5 per interval as the only trigger, over the window [10
    // s, 110 s).
    f.count.reset();
    f.probability = 0.5;
    f.duration = 100s;
    // With no devices, entity index 0 is the node itself.
    auto entities = plant("plant1", 0);
    auto node = r.node(entities);
    std::vector<int> at;
    for (int s = 0; s < 130; ++s) {
      // Twice an interval: the second wake-up draws nothing new.
      for (auto half : {0ms, 500ms}) {
        if (node->data(0, r.at(std::chrono::seconds(s) + half), 1).twist == Twist::SeqRepeat) at.push_back(s);
      }
    }
    return at;
  };
  const auto a = injections(1);
  EXPECT_EQ(a, injections(1));
  EXPECT_NE(a, injections(2));
  // 100 one-second intervals at 0.5 give about 50 injections (sigma 5), so ±15 leaves a wide
  // margin.
  EXPECT_NEAR(a.size(), 50, 15);
  EXPECT_GE(a.front(), 10);
  EXPECT_LT(a.back(), 110);
}

// The k-th data payload of an entity draws the same values whatever was drawn before it, on
// any thread, and apart from every other entity's.
TEST(NodeScenario, SeededDrawsDependOnTheEntityAndThePayloadsNumberOnly) {
  Fleet r;
  r.run->seed = 42;
  auto entities = plant("plant1", 2);
  auto first = r.node(entities);
  // A second scenario built from the same run and seed has to replay first's values.
  auto second = r.node(entities);
  auto draw = [](NodeScenario& node, std::size_t i, bool birth) {
    std::optional<SeededDraws> scope;
    // The scope stays alive until the lambda returns, so random_u64 is drawn under whatever
    // draw_birth or draw_data placed in it.
    birth ? node.draw_birth(i, scope) : node.draw_data(i, scope);
    return random_u64();
  };
  std::vector<std::uint64_t> values;
  for (int k = 0; k < 3; ++k) values.push_back(draw(*first, 1, false));
  // A birth and other entities' payloads in between shift nothing.
  (void)draw(*second, 1, true);
  (void)draw(*second, 2, false);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(draw(*second, 1, false), values[k]);
  // The same payload number on entity 2 must give a different value than on entity 1.
  EXPECT_NE(draw(*first, 2, false), values[1]);
  EXPECT_NE(values[0], values[1]);
}

TEST(NodeScenario, ReportByExceptionCarriesTheChangedMetricsAndSkipsQuietIntervals) {
  Fleet r;
  r.run->seed = 3;
  r.run->report.policy = ReportPolicy::Changes;
  r.run->report.change_probability = 0.2;
  auto entities = plant("plant1", 0, 50);
  auto node = r.node(entities);
  int carried = 0, nothing = 0;
  // 200 intervals times 50 metrics make the 10,000 metric intervals.
  for (int k = 0; k < 200; ++k) {  // 10,000 metric intervals
    auto step = node->data(0, r.at(std::chrono::seconds(k)), 0);
    if (step.twist == Twist::Nothing) {
      ++nothing;
      continue;
    }
    // Each set bit in the 64-bit words of changed counts one carried metric.
    for (std::uint64_t w : step.options.changed) carried += std::popcount(w);
    std::optional<SeededDraws> scope;
    // The draws for each sent payload are taken before the next step, as a run would take them.
    node->draw_data(0, scope);
  }
  // The expected count is 10,000 × 0.2 = 2000, so the carried rate must land within 0.17 to 0.23.
  EXPECT_NEAR(carried / 10000.0, 0.2, 0.03);
  // The chance that none of the 50 metrics changes is 0.8^50 ≈ 1.4e-5 per interval.
  EXPECT_EQ(nothing, 0);  // 50 metrics at 0.2: an interval with none is too rare to see
}

}  // namespace
}  // namespace radaz_ivozo::redodod
