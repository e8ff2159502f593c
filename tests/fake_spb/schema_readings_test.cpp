// The quick reading and toml++'s reading of a schema text give the same records and the same
// places, or the quick one gives up and leaves the text to toml++: checked on the seeds of
// the fuzz corpus, on texts written to reach the edges of what the quick reading accepts,
// and on many mutations of each.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_spb/schema_reader/entries_apart.hpp"
#include "fake_spb/schema_reader/records.hpp"
#include "schema_builders.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> corpus() {
  std::vector<std::string> seeds;
  const auto folder = std::filesystem::path(REDODOD_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / "schema_loader";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) seeds.push_back(file_text(entry.path()));
  return seeds;
}

// Numbers, date-times, strings and layouts at the edges of the quick reading.
const std::string edges = R"(group_id = 'g' # a literal string
timestamp = { start_time = 2024-02-29T23:59:59+05:30, interval = "+5s" }
extra = [1, -0, +7, 1e5, 1.5E-3, -0.0, 0.25, 3e+2, 2e-2, true, false, 1979-05-27T07:32:00, "", '', [], {}]

[[node_devices]]
node = "n"  
device = ''
metrics = [ # comment after a bracket
  { name = "a", value = { type = "double", range = { min = -1e307, max = 1.7976931348623157e307 } } },

  { name = "b", value = { type = "int64", range = { min = -9223372036854775808, max = 9223372036854775807 } } },
  { name = "c", value = { type = "float", fixed = 16777217 }, is_transient = { fixed = true } },
  { name = "d", value = { type = "datetime", start_time = 1970-01-01T00:00:00-00:30, interval = "1ms" } },
  { name = "e", value = { type = "string", random = { charset = "ab", length = { range = { min = 1, max = 3 } } } } },
  { name = "f", value = { type = "option", value = { type = "boolean", fixed = false } }, metadata = { seq = { fixed = 0 }, md5 = { samples = [] } } },
  { name = "g", value = { type = "uint64", fixed = 9223372036854775807 }, properties = { z = { type = "int8", fixed = 1 }, a = { type = "string", fixed = "x" } } },
]
[[node_devices]]
node = "n"
metrics = []
)";


// Every place a check can ask for.
std::vector<Offset> places_of(const Schema& schema, const Places& places) {
  std::vector<Offset> all{places.group_id()};
  for (std::size_t e = 0; e < schema.node_devices.size(); ++e) {
    all.push_back(places.node(e));
    all.push_back(places.device(e));
    const MetricList& metrics = *schema.node_devices[e].metrics;
    for (std::size_t m = 0; m < metrics.size(); ++m) {
      all.push_back(places.metric_name(e, m));
      if (!metrics[m].properties) continue;
      for (const auto& [name, value] : *metrics[m].properties) all.push_back(places.property(e, m, name));
    }
  }
  return all;
}

// True when the quick reading took the text (and then agreed with toml++'s).
bool expect_same_reading(const std::string& text) {
  PlacesBuilder quick_places;
  auto quick = read_quickly(text, &quick_places);
  if (!quick) return false;
  PlacesBuilder toml_places;
  auto toml = read_by_toml(text, "", &toml_places);
  if (!toml) {
    ADD_FAILURE() << "the quick reading took a text that toml++ refuses:\n"
                  << toml.error().to_error().report() << "\n--- text:\n" << text;
    return true;
  }
  EXPECT_TRUE(test_support::same_schema(*quick, *toml)) << text;
  const Places a = std::move(quick_places).finish();
  const Places b = std::move(toml_places).finish();
  EXPECT_EQ(places_of(*quick, a), places_of(*toml, b)) << text;
  return true;
}

// One small change to a text: a byte removed, added or replaced by one that matters to TOML,
// a line repeated, or a number swapped for one at an edge of what readers take.
std::string mutate(std::string text, std::mt19937& random) {
  static const std::string bytes = " \t\n\r#\"'[]{}=,.+-_:0123456789eEtTzZ\\x\x7f\xc3";
  static const std::vector<std::string> numbers = {
      "0", "00", "-0", "+0", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "1e308", "1e309", "1e-320", "4.9e-324", "2.2250738585072014e-308", "0.1", "1.",
      ".5", "1e", "1_000", "0x10", "0o7", "inf", "-nan", "+1.5", "1E+0", "2024-02-29T00:00:00Z",
      "2023-02-29T00:00:00Z", "1979-05-27T07:32:00-08:00", "1979-05-27 07:32:00Z", "1979-05-27t07:32:00z",
      "1979-05-27T07:32:00.999Z", "1979-05-27T24:00:00Z", "1979-05-27T07:32:60Z", "1979-05-27T07:32:00+24:00",
      "1979-05-27", "07:32:00", "0000-01-01T00:00:00Z"};
  if (text.empty()) return std::string(1, bytes[random() % bytes.size()]);
  const std::size_t at = random() % text.size();
  switch (random() % 5) {
    case 0: text.erase(at, 1); break;
    case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), bytes[random() % bytes.size()]); break;
    case 2: text[at] = bytes[random() % bytes.size()]; break;
    case 3: {
      const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      const std::size_t end = std::min(text.find('\n', at), text.size());
      text.insert(start, text.substr(start, end - start) + "\n");
      break;
    }
    default: {
      std::size_t start = text.find_first_of("0123456789", at);
      if (start == std::string::npos) break;
      std::size_t end = text.find_first_not_of("0123456789.eE+-:TZ", start);
      if (end == std::string::npos) end = text.size();
      text.replace(start, end - start, numbers[random() % numbers.size()]);
    }
  }
  return text;
}

TEST(SchemaReadings, AgreeOnTheCorpusTheEdgesAndTheirMutations) {
  EXPECT_TRUE(expect_same_reading(edges));
  std::vector<std::string> seeds = corpus();
  seeds.push_back(edges);
  std::mt19937 random(20261217);
  std::size_t taken = 0;
  std::size_t tried = 0;
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed.substr(0, 60));
    expect_same_reading(seed);
    for (int i = 0; i < 1500; ++i) {
      std::string text = mutate(seed, random);
      if (i % 3 == 0) text = mutate(text, random);
      taken += expect_same_reading(text) ? 1 : 0;
      ++tried;
      if (testing::Test::HasFailure()) return;
    }
  }
  // Many changes leave a text the quick reading still takes: the comparison means something.
  EXPECT_GT(taken, tried / 10);
}

TEST(SchemaReadings, TheGeneratedShapeIsReadQuicklyInBatches) {
  const std::string every_kind = file_text(std::filesystem::path(REDODOD_SOURCE_DIR) / "tests" / "fuzz" / "corpus" /
                                           "schema_loader" / "every_kind.toml");
  EXPECT_TRUE(expect_same_reading(every_kind));
  // Enough entries for many batches, whatever the cuts between them hit.
  std::string large = every_kind;
  const std::string entries = every_kind.substr(every_kind.find("[[node_devices]]"));
  while (large.size() < (std::size_t{1} << 20)) large += entries;
  EXPECT_TRUE(expect_same_reading(large));
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) expect_same_reading(mutate(large, random));
}

TEST(SchemaReadings, QuickReadingLeavesWhatItDoesNotKnowToToml) {
  const std::string root = "group_id = \"g\"\ntimestamp = { interval = \"1\" }\n";
  const std::string entry = "[[node_devices]]\nnode = \"n\"\nmetrics = []\n";
  const std::string texts[] = {
      root + entry + "[other]\nkey = 1\n",                         // another table
      root + "a.b = 1\n" + entry,                                   // a dotted key
      root + "\"q\" = 1\n" + entry,                                 // a quoted key
      root + "s = \"tab\\t\"\n" + entry,                            // an escape
      root + "s = \"\"\"\n[[node_devices]]\n\"\"\"\n" + entry,     // a header inside a string
      root + "s = \"d\xc3\xa9j\xc3\xa0\"\n" + entry,                // non-ASCII text
      root + "f = inf\n" + entry,                                   // a special float
      root + "t = 07:32:00\n" + entry,                              // a time alone
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_quickly(text, nullptr).has_value());
    EXPECT_TRUE(Schema::from_str(text).has_value());
  }
}

// A share of the nodes read alone is the whole reading cut to that share; when the whole
// reading fails, the share's reading fails with the same report or has read around the
// fault, which is then in an entry of another share.
void expect_share_of_whole(const std::string& text, NodeShare share) {
  auto whole = Schema::from_str(text, "s.toml");
  auto mine = Schema::from_str(text, "s.toml", share);
  if (whole) {
    keep_share(*whole, share);
    ASSERT_TRUE(mine.has_value()) << mine.error().to_error().report() << "\n--- text:\n" << text;
    EXPECT_TRUE(test_support::same_schema(*mine, *whole)) << text;
  } else if (!mine) {
    EXPECT_EQ(mine.error().to_error().report(), whole.error().to_error().report());
  } else {
    EXPECT_TRUE(read_share_quickly(text, share).has_value()) << "only the quick share reading reads around a fault";
  }
}

const NodeShare shares[] = {{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {4, 5}};

TEST(SchemaShare, IsTheWholeReadingCutToTheShareOnTheCorpusAndMutations) {
  std::vector<std::string> seeds = corpus();
  seeds.push_back(edges);
  std::mt19937 random(20261218);
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed.substr(0, 60));
    for (int i = 0; i < 300; ++i) {
      const std::string text = i == 0 ? seed : mutate(seed, random);
      for (const NodeShare& share : shares) expect_share_of_whole(text, share);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Entries of many nodes in many batches: the shares are read without their neighbours, and
// together they are the whole.
TEST(SchemaShare, ReadsTheGeneratedShapeAloneInEveryBatch) {
  const std::string every_kind = file_text(std::filesystem::path(REDODOD_SOURCE_DIR) / "tests" / "fuzz" / "corpus" /
                                           "schema_loader" / "every_kind.toml");
  const std::size_t first = every_kind.find("[[node_devices]]");
  const std::string entries = every_kind.substr(first);
  std::string large = every_kind.substr(0, first);
  for (int n = 0; large.size() < (std::size_t{1} << 20); ++n) {
    std::string copy = entries;
    for (std::size_t at = 0; (at = copy.find("node = \"", at)) != std::string::npos; at += 8) {
      copy.insert(at + 8, "n" + std::to_string(n) + "_");
    }
    large += copy;
  }
  for (const NodeShare& share : shares) {
    SCOPED_TRACE(std::to_string(share.index) + "/" + std::to_string(share.count));
    EXPECT_TRUE(read_share_quickly(large, share).has_value());
    expect_share_of_whole(large, share);
  }
  std::mt19937 random(8);
  for (int i = 0; i < 20; ++i) expect_share_of_whole(mutate(large, random), shares[i % std::size(shares)]);
}

// Node order B, A, C: share 0/2 runs B and C, share 1/2 runs A.
TEST(SchemaShare, AFaultIsReportedByTheShareThatRunsItsEntry) {
  const std::string root = "group_id = \"g\"\ntimestamp = { interval = \"1\" }\n";
  auto entry = [](std::string node, std::string metrics = "[]") {
    return "[[node_devices]]\nnode = \"" + node + "\"\nmetrics = " + metrics + "\n";
  };
  const std::string broken_a = root + entry("B") + entry("A", "[{ name = \"m\", value = { type = \"int9\" } }]") + entry("C");
  auto whole = Schema::from_str(broken_a, "s.toml");
  ASSERT_FALSE(whole.has_value());
  auto runs_a = Schema::from_str(broken_a, "s.toml", {1, 2});
  ASSERT_FALSE(runs_a.has_value());
  EXPECT_EQ(runs_a.error().to_error().report(), whole.error().to_error().report());
  auto runs_b_and_c = Schema::from_str(broken_a, "s.toml", {0, 2});
  ASSERT_TRUE(runs_b_and_c.has_value()) << runs_b_and_c.error().to_error().report();
  ASSERT_EQ(runs_b_and_c->node_devices.size(), 2u);
  EXPECT_EQ(runs_b_and_c->node_devices[0].node, "B");
  EXPECT_EQ(runs_b_and_c->node_devices[1].node, "C");

  // Where the entries cannot be told apart by their first two lines, the whole file is read,
  // and any fault in it stops every share.
  const std::string doubtful[] = {
      root + "[[node_devices]]\nmetrics = []\nnode = \"A\"\n" + entry("B"),         // the id not on the header's next line
      root + entry("A") + "  [[node_devices]]\nnode = \"B\"\nmetrics = []\n",        // an indented header
      root + entry("A") + "[[node_devices]]\nnode = \"B\\u0041\"\nmetrics = []\n",   // an escape in the id
      root + entry("A") + "[[node_devices]]\nnode = 'B'\nmetrics = []\n",            // a literal string
      root + entry("A", "[{ name = \"m\", value = { type = \"string\", fixed = \"\"\"\n[[node_devices]]\nnode = \"X\"\n\"\"\" } }]") +
          entry("B"),                                                                 // a header inside a string
      root + "[[node_devices]]\nnode = \"A\"\n[[node_devices.metrics]]\nname = \"m\"\nvalue = { type = \"int8\", fixed = 1 }\n" +
          entry("B"),                                                                 // the metrics as tables of their own
      root + entry("A", "[\n[\"m\"]]") + entry("B"),                                 // a line of an array that starts with [
  };
  for (const std::string& text : doubtful) {
    SCOPED_TRACE(text);
    for (const NodeShare& share : {NodeShare{0, 2}, NodeShare{1, 2}}) {
      EXPECT_FALSE(read_share_quickly(text, share).has_value());
      expect_share_of_whole(text, share);
    }
  }
}

}  // namespace
}  // namespace radaz_ivozo::fake_spb::schema_reader
