/*
 * Checks the scenario layer. read_scenario parses TOML text into a seed, a report policy with
 * per-metric change probabilities, and faults that remember their source line. A bad file yields a
 * "parse toml error" whose cause holds the positioned report. fault_hits chooses a stable share of
 * nodes for each fault, and scenario_warnings names globs that match no node id. Several tests
 * also run the redodod binary with --check and --scenario to see the summary, and to confirm that
 * a broken file stops a run before it connects.
 */
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::redodod {
namespace {

using namespace std::chrono_literals;

TEST(Scenario, ReadsEveryPartOfAFile) {
  auto scenario = read_scenario(R"(seed = 42
[report]
policy = "hybrid"
change_probability = 0.2
max_silence = "1m"
[[report.metrics]]
names = ["Temp*", "Pressure"]
change_probability = 0.05

[[fault]]
kind = "seq_gap"
nodes = "gw[0-9]*"
start = "30s"
duration = "1m"
count = 3
skip = 2

[[fault]]
kind = "clock_skew"
fraction = 0.25
start = "0s"
duration = "inf"
offset = "-90s"
)");
  ASSERT_TRUE(scenario) << scenario.error().report();
  EXPECT_EQ(scenario->seed, 42u);
  EXPECT_EQ(scenario->report.policy, ReportPolicy::Hybrid);
  // "1m" reads as 60 s.
  EXPECT_EQ(scenario->report.max_silence, 60s);
  // "Temperature" matches the glob "Temp*" and "Pressure" matches by its exact name, so both take
  // 0.05. Any other name falls back to the report's 0.2.
  EXPECT_EQ(scenario->report.probability_of("Temperature"), 0.05);
  EXPECT_EQ(scenario->report.probability_of("Pressure"), 0.05);
  EXPECT_EQ(scenario->report.probability_of("Flow"), 0.2);
  ASSERT_EQ(scenario->faults.size(), 2u);
  const FaultSchema& gap = scenario->faults[0];
  EXPECT_EQ(gap.kind, FaultKind::SeqGap);
  EXPECT_EQ(gap.nodes, "gw[0-9]*");
  EXPECT_EQ(gap.start, 30s);
  EXPECT_EQ(gap.duration, 60s);
  EXPECT_EQ(gap.count, 3u);
  EXPECT_EQ(gap.skip, 2u);
  // line is where the fault's [[fault]] header sits: the 10th line of the text, after the seed,
  // the report block and a blank line.
  EXPECT_EQ(gap.line, 10u);
  const FaultSchema& skew = scenario->faults[1];
  EXPECT_EQ(skew.fraction, 0.25);
  EXPECT_EQ(skew.offset, -90s);
  // A clock_skew fault sets neither count nor probability: it holds for its whole window.
  EXPECT_FALSE(skew.count || skew.probability);
}

TEST(Scenario, AnEmptyFileIsTodaysTraffic) {
  auto scenario = read_scenario("");
  ASSERT_TRUE(scenario);
  // An empty text sets no seed, keeps the periodic policy and adds no faults.
  EXPECT_FALSE(scenario->seed);
  EXPECT_EQ(scenario->report.policy, ReportPolicy::Periodic);
  EXPECT_TRUE(scenario->faults.empty());
}

// Each bad file with its whole report: the position, the line with its caret, the message.
TEST(Scenario, RejectsEachFaultAtItsPosition) {
  constexpr std::string_view fault_head = "[[fault]]\nkind = \"seq_gap\"\nnodes = \"gw*\"\n";
  struct Case {
    std::string text;
    std::string report;
  };
  // Each report gives the line and column, a copy of that line and a caret under the offending key
  // or value. For example, column 9 in `start = "-5s"` is the opening quote.
  const Case cases[] = {
      {"sed = 1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | sed = 1\n  | ^\nunknown field `sed`, expected `seed`, "
       "`report` or `fault`"},
      {"[[fault]]\nkind = \"seq_jump\"\n",
       "TOML parse error at line 2, column 8\n  |\n2 | kind = \"seq_jump\"\n  |        ^\nunknown variant "
       "`seq_jump`, expected `seq_gap`, `seq_repeat`, `out_of_order`, `unknown_alias`, `data_before_birth`, `flap`, "
       "`offline`, `ignore_rebirth`, `clock_skew`, `burst` or `bad_payload`"},
      {"[[fault]]\nkind = \"flap\"\nnodes = \"gw[1\"\n",
       "TOML parse error at line 3, column 9\n  |\n3 | nodes = \"gw[1\"\n  |         ^\ninvalid glob `gw[1`: `[` "
       "without its `]`"},
      {std::string(fault_head) + "start = \"-5s\"\nduration = \"1m\"\ncount = 1\n",
       "TOML parse error at line 4, column 9\n  |\n4 | start = \"-5s\"\n  |         ^\n`start` must not be "
       "negative"},
      {std::string(fault_head) + "start = \"5s\"\nduration = \"0s\"\ncount = 1\n",
       "TOML parse error at line 5, column 12\n  |\n5 | duration = \"0s\"\n  |            ^\n`duration` must be "
       "longer than zero"},
      {std::string(fault_head) + "start = \"5s\"\nduration = \"1m\"\ncount = 0\n",
       "TOML parse error at line 6, column 9\n  |\n6 | count = 0\n  |         ^\n`count` must be from 1 to "
       "1000000"},
      {std::string(fault_head) + "start = \"5s\"\nduration = \"1m\"\ncount = 1\nwhen = 3\n",
       "TOML parse error at line 7, column 1\n  |\n7 | when = 3\n  | ^\nunknown field `when`, expected `kind`, "
       "`nodes`, `fraction`, `start`, `duration`, `count`, `probability`, `skip`, `down`, `factor` or `offset`"},
      {std::string(fault_head) + "start = \"5s\"\nduration = \"1m\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[fault]]\n  | ^\na `seq_gap` fault gives one of `count` "
       "(injections spread evenly over the window) or `probability` (per interval)"},
      {"[[fault]]\nkind = \"offline\"\nnodes = \"gw*\"\nstart = \"5s\"\nduration = \"1m\"\ncount = 2\n",
       "TOML parse error at line 6, column 9\n  |\n6 | count = 2\n  |         ^\n`count` does not apply to "
       "`offline`: its window is its one injection"},
      {std::string(fault_head) + "start = \"5s\"\nduration = \"1m\"\ncount = 1\nfactor = 3\n",
       "TOML parse error at line 7, column 10\n  |\n7 | factor = 3\n  |          ^\n`factor` does not apply to "
       "`seq_gap`"},
      {"[report]\npolicy = \"changes\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [report]\n  | ^\nmissing field `change_probability`"},
      {"[report]\npolicy = \"changes\"\nchange_probability = 1.5\n",
       "TOML parse error at line 3, column 22\n  |\n3 | change_probability = 1.5\n  |                      ^\n"
       "`change_probability` must be from 0 to 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto scenario = read_scenario(c.text);
    ASSERT_FALSE(scenario);
    // Every failure shares the same outer message; the positioned report is its cause.
    EXPECT_EQ(scenario.error().message(), "parse toml error");
    ASSERT_NE(scenario.error().cause(), nullptr);
    EXPECT_EQ(scenario.error().cause()->message(), c.report);
  }
}

TEST(Scenario, AFractionHitsItsShareOfNodesTheSameWayEverywhere) {
  FaultSchema f;
  f.fraction = 0.1;
  int hits = 0;
  // A fraction of 0.1 over 10,000 ids should hit about 1000 of them.
  for (int i = 0; i < 10000; ++i) hits += fault_hits(f, 0, 7, "node" + std::to_string(i)) ? 1 : 0;
  EXPECT_NEAR(hits, 1000, 150);  // sigma = 30
  // Another fault of the same scenario picks other nodes; the same one picks the same.
  int same = 0, other = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "node" + std::to_string(i);
    // Repeated calls must always agree, so same has to reach all 1000.
    same += fault_hits(f, 0, 7, id) == fault_hits(f, 0, 7, id) ? 1 : 0;
    other += fault_hits(f, 0, 7, id) && fault_hits(f, 1, 7, id) ? 1 : 0;
  }
  EXPECT_EQ(same, 1000);
  EXPECT_LT(other, 40);  // about 10 expected
}

TEST(Scenario, WarnsOfAGlobThatMatchesNoNode) {
  auto scenario = read_scenario(
      "[[fault]]\nkind = \"flap\"\nnodes = \"gx*\"\nstart = \"1s\"\nduration = \"1m\"\ncount = 1\n"
      "[[fault]]\nkind = \"flap\"\nnodes = \"gw*\"\nstart = \"1s\"\nduration = \"1m\"\ncount = 1\n");
  ASSERT_TRUE(scenario);
  const std::string ids[] = {"gw1", "gw2"};
  EXPECT_EQ(scenario_warnings(*scenario, ids),
            std::vector<std::string>{"the flap fault at line 1 hits no node: `gx*` matches no node id of the schema"});
}

}  // namespace
}  // namespace radaz_ivozo::redodod

namespace radaz_ivozo::redodod {
namespace {

TEST(Scenario, TheExampleReads) {
  auto scenario = read_scenario_file(REDODOD_SOURCE_DIR "/examples/host-test.toml");
  ASSERT_TRUE(scenario) << scenario.error().report();
  // The example file has four faults. A missing file fails with the file-level message, and its
  // cause names the read.
  EXPECT_EQ(scenario->faults.size(), 4u);
  auto missing = read_scenario_file(REDODOD_SOURCE_DIR "/examples/none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "parse scenario from file error");
  EXPECT_EQ(missing.error().cause()->message(), "read scenario file error");
}

// Nothing listens on port 1: a run that tried to connect would say so.
TEST(Scenario, CheckTellsWhatItDoesAndWhomEachFaultHits) {
  const std::string plant = REDODOD_SOURCE_DIR "/examples/plant.toml";
  const std::string host_test = REDODOD_SOURCE_DIR "/examples/host-test.toml";
  // --seed 7 from the command line shows up in the summary as "seed 7". Each fault line gives its
  // source line, how many nodes it hits, and its count or probability together with its window and
  // start.
  auto result = test_support::run({REDODOD_BINARY_DIR "/redodod", "--check", "--port", "1", "--seed", "7", plant,
                                   "--scenario", host_test});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("scenario " + host_test +
                            ": seed 7, report hybrid (probability 0.2, max silence 60s), 4 faults\n"
                            "fault seq_gap (line 21): 1 of 1 nodes, 2 injections in 60s from 20s\n"
                            "fault unknown_alias (line 30): 1 of 1 nodes, probability 0.1 an interval in 30s from 40s\n"
                            "fault flap (line 38): 1 of 1 nodes, 1 injection in 10s from 90s\n"
                            "fault ignore_rebirth (line 47): 1 of 1 nodes, a window of 30s from 120s\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("no warnings\n")) << result.out;
}

// A broken scenario ends the run with the positioned report before any connection is tried.
TEST(Scenario, ABrokenFileStopsTheRunBeforeItConnects) {
  test_support::TempDir dir{"redodod-scenario"};
  const std::string path = dir.file("broken.toml");
  // Opening the ofstream truncates the file, so the later rewrite of the same path replaces this
  // text entirely.
  std::ofstream(path) << "[[fault]]\nkind = \"meltdown\"\n";
  auto result = test_support::run({REDODOD_BINARY_DIR "/redodod", "--port", "1", REDODOD_SOURCE_DIR "/examples/plant.toml",
                                   "--scenario", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: parse scenario from file error\n\nCaused by:\n")) << result.err;
  EXPECT_NE(result.err.find("line 2"), std::string::npos) << result.err;

  // A glob that matches no node is a warning, in a check as in a run.
  std::ofstream(path) << "[[fault]]\nkind = \"flap\"\nnodes = \"nobody*\"\nstart = \"0s\"\nduration = \"1s\"\ncount = 1\n";
  auto check = test_support::run({REDODOD_BINARY_DIR "/redodod", "--check", REDODOD_SOURCE_DIR "/examples/plant.toml",
                                  "--scenario", path});
  // A glob that matches nothing only warns, so the check still exits with status 0.
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("warning: the flap fault at line 1 hits no node: `nobody*` matches no node id of the schema\n"),
            std::string::npos)
      << check.out;
}

}  // namespace
}  // namespace radaz_ivozo::redodod
