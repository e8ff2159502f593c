// The options that operate a run without a broker: --check and the choice of a shard's nodes.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "support/temp_dir.hpp"
#include "fake_spb/schema.hpp"
#include "shard.hpp"

namespace radaz_ivozo::redodod {
namespace {

const std::string kBinary = REDODOD_BINARY_DIR "/redodod";

TEST(ShardTest, KeepsTheNodesAtItsPositionsWithTheirDevicesInFileOrder) {
  // Node order is the order of first appearance: B (via its device), A, C, D.
  auto schema = fake_spb::Schema::from_str(R"(
group_id = "G"
[timestamp]
interval = "1"
[[node_devices]]
node = "B"
device = "d1"
metrics = []
[[node_devices]]
node = "A"
metrics = []
[[node_devices]]
node = "B"
metrics = []
[[node_devices]]
node = "C"
metrics = []
[[node_devices]]
node = "A"
device = "d2"
metrics = []
[[node_devices]]
node = "D"
metrics = []
)");
  ASSERT_TRUE(schema.has_value());
  struct Case {
    Shard shard;
    std::vector<std::string> kept;  // node[/device] of the kept entries, in file order
  };
  const Case cases[] = {
      {{0, 1}, {"B/d1", "A", "B", "C", "A/d2", "D"}},
      {{0, 2}, {"B/d1", "B", "C"}},
      {{1, 2}, {"A", "A/d2", "D"}},
      {{3, 4}, {"D"}},
      {{4, 5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shard.index) + "/" + std::to_string(c.shard.count));
    fake_spb::Schema s = *schema;
    keep_shard(s, c.shard);
    std::vector<std::string> kept;
    for (const auto& e : s.node_devices) kept.push_back(e.node + (e.device ? "/" + *e.device : ""));
    EXPECT_EQ(kept, c.kept);
  }
}

class CheckTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::string path = dir_.file("s.toml");
    std::ofstream(path) << text;
    return path;
  }
  test_support::TempDir dir_{"redodod-check"};
};

// Nothing listens on the port: a run that tried to connect would say so.
TEST_F(CheckTest, SummarisesThePlantExampleWithoutConnecting) {
  const std::string plant = REDODOD_SOURCE_DIR "/examples/plant.toml";
  auto result = test_support::run({kBinary, "--check", "--host", "127.0.0.1", "--port", "1", plant});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Births and data of gw1 (1 metric) and pump1 (5), encoded once each: the sizes move a
  // little with the random values, so they are matched by shape.
  const std::string expected_prefix = "schema " + plant +
                                      ": group plant1\n"
                                      "nodes 1, devices 1, metrics 6 (1 of nodes, 5 of devices)\n"
                                      "every 5s: 2 data payloads, 6 metrics; per second: 0.4 payloads, 1.2 metrics\n"
                                      "largest birth: ";
  EXPECT_TRUE(result.out.starts_with(expected_prefix)) << result.out;
  EXPECT_NE(result.out.find(" bytes, DBIRTH of gw1/pump1\nlargest data: "), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with(" bytes, DDATA of gw1/pump1\nno warnings\n")) << result.out;
  EXPECT_EQ(result.out.find("name: "), std::string::npos) << "a birth's name lines belong to a run";
}

TEST_F(CheckTest, WarnsAboutWhatWouldNotWork) {
  auto result = test_support::run({kBinary, "--check", "--report-interval", "250ms", write(R"(
group_id = "G"
[timestamp]
interval = "1"
[[node_devices]]
node = "a/b"
[[node_devices.metrics]]
name = "m"
value = { type = "int8", fixed = 1 }
[[node_devices]]
node = "c"
metrics = []
[[node_devices]]
node = "c"
metrics = []
[[node_devices]]
node = "c"
device = "d+"
metrics = []
)")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("nodes 2, devices 1, metrics 1 (1 of nodes, 0 of devices)\n"
                            "every 0.25s: 3 data payloads, 1 metrics; per second: 12.0 payloads, 4.0 metrics\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("warning: node a/b never sees a rebirth command: its NCMD topic spBv1.0/G/NCMD/a/b reads "
                            "back as node a\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("warning: node c has 2 node entries: the last one is used\n"), std::string::npos);
  EXPECT_NE(result.out.find("warning: device id c/d+ contains '+', which MQTT topic names cannot carry\n"),
            std::string::npos);
  EXPECT_TRUE(result.out.ends_with("\n3 warnings\n")) << result.out;
}

// What a run would end with, the run's report and status.
TEST_F(CheckTest, BrokenSchemasEndWithTheUsualReport) {
  struct Case {
    std::string schema;
    std::string err;
  };
  const Case cases[] = {
      {"group_id = 7\n", "Error: parse schema from file error\n\nCaused by:\n"},
      {"group_id = \"G\"\n[timestamp]\ninterval = \"1\"\n[[node_devices]]\nnode = \"N\"\ndevice = \"D\"\nmetrics = []\n",
       "Error: node N metrics is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto result = test_support::run({kBinary, "--check", write(c.schema)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
  }
}

}  // namespace
}  // namespace radaz_ivozo::redodod
