// Large schema files are read entry by entry; these cases hold that reading to the result of
// reading the whole document at once. A table header after the entries that names something
// else keeps a document from being read apart, which gives the whole-document result to
// compare with.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_spb/schema.hpp"
#include "fake_spb/schema_reader/toml_text.hpp"
#include "schema_builders.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `@` stands for the entry header.
std::string apart(std::string_view text) { return replace_all(std::string(text), "@", "[[node_devices]]"); }
std::string whole(std::string_view text) { return apart(text) + "[read_whole]\n"; }

std::string outcome(const std::expected<Schema, Error>& schema) {
  if (schema) return "<loaded>";
  return schema.error().to_error().report();
}


// Both readings load the same records or fail with the same report; returns the outcome.
std::string expect_same_reading(std::string_view text) {
  auto a = Schema::from_str(apart(text));
  auto w = Schema::from_str(whole(text));
  EXPECT_EQ(outcome(a), outcome(w));
  if (a && w) {
    EXPECT_TRUE(test_support::same_schema(*a, *w));
  }
  return outcome(a);
}

constexpr std::string_view root = "group_id = \"g\"\ntimestamp = { interval = \"1s\" }\n";

// An entry that uses a way of writing metrics (inline on even entries, as blocks of their
// own on odd ones), with header look-alikes inside strings, arrays and comments.
std::string entry(std::size_t n) {
  const std::string i = std::to_string(n);
  std::string text = "@\n"
                     "node = \"n" + i + "\"\n"
                     "device = 'd" + i + "' # [[not.a.header]]\n";
  if (n % 2 == 0) {
    return text +
           "metrics = [\n"
           "  { name = \"a" + i + "\", value = { type = \"int32\", range = [-" + i + ", " + i + "] } },\n"
           "  # [[node_devices]] in a comment\n"
           "  { name = \"b\", value = { type = \"string\", samples = [\"\"\"\n[[node_devices]]\n\"\"\", '''\n[x]\n'''] } },\n"
           "  [\"c\", {}, [true], { type = \"boolean\" }, { content_type = { fixed = \"t\" } }, { u = { type = \"uint8\", fixed = " +
           std::to_string(n % 256) + " } }],\n"
           "]\n"
           "[node_devices.extra]\n"
           "note = \"\"\"\\\n[[node_devices]]\"\"\"\n";
  }
  return text +
         "\n"
         "  [[node_devices.metrics]]\n"
         "  name = \"\"\"d\\\n"
         "[[node_devices]]\"\"\"\n"
         "  [node_devices.metrics.value]\n"
         "  type = \"datetime\"\n"
         "  start_time = 2024-01-01T00:00:00Z\n"
         "  interval = \"1s\"\r\n"
         "  [[node_devices.metrics]]\n"
         "  name = \"e\"\n"
         "  value = { type = \"float\", fixed = " + i + ".5 }\n";
}

// Enough entries to fill several batches of the reader.
std::string many_entries(std::size_t count) {
  std::string text(root);
  for (std::size_t n = 0; n < count; ++n) text += entry(n);
  return text;
}

TEST(TextLayout, FindsTheHeadersThatStartALineAtTheTopLevel) {
  const std::string text =
      "a = [\n[[x]],\n]\n"       // a nested array value
      "b = \"\"\"\n[y]\n\"\"\"\n"  // inside a multi-line string
      "# [z]\n"                  // inside a comment
      "  [[node_devices]]\n"     // indented
      "c = 1 [w]\n"              // after a value: not read as a header
      "[node_devices . \"q\"] # note\n";
  const TextLayout layout = scan_layout(text, 512);
  ASSERT_FALSE(layout.too_deep);
  ASSERT_EQ(layout.headers.size(), 2u);
  EXPECT_EQ(layout.headers[0].text, "[[node_devices]]");
  EXPECT_EQ(layout.headers[0].line_start, text.find("  [[node_devices]]"));
  EXPECT_EQ(layout.headers[1].text, "[node_devices . \"q\"]");
  EXPECT_EQ(layout.headers[1].line_start, text.find("[node_devices . "));
}

TEST(SchemaPieces, ReadsManyEntriesAsTheWholeDocument) {
  const std::string text = many_entries(1500);
  ASSERT_GT(text.size(), std::size_t{512} << 10);
  EXPECT_EQ(expect_same_reading(text), "<loaded>");
  auto schema = Schema::from_str(apart(text));
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->node_devices.size(), 1500u);
  const NodeDeviceSchema& even = schema->node_devices[1498];
  EXPECT_EQ(even.node, "n1498");
  EXPECT_EQ(even.device, "d1498");
  ASSERT_EQ(even.metrics->size(), 3u);
  EXPECT_EQ((*even.metrics)[1].value, (ValueSchema{fake_json::StringSchema{
                                          fake_json::StringSchema::Samples{{"[[node_devices]]\n", "[x]\n"}}}}));
  const NodeDeviceSchema& odd = schema->node_devices[1499];
  ASSERT_EQ(odd.metrics->size(), 2u);
  EXPECT_EQ((*odd.metrics)[0].name, "d[[node_devices]]");
  EXPECT_EQ((*odd.metrics)[1].value,
            (ValueSchema{fake_json::NumberSchema<float>{fake_json::NumberSchema<float>::Fixed{1499.5f}}}));
}

TEST(SchemaPieces, ReportsAFaultInALaterEntryAsTheWholeDocumentDoes) {
  const std::string good = many_entries(1200);
  const std::size_t late = good.rfind("@\nnode = \"n1100\"");
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"syntax", std::string(good).insert(late + 2, "node = \"again\"\n"), "cannot redefine existing string"},
      {"rule", replace_all(good, "range = [-1100, 1100]", "range = [1100, -1100]"), "range min 1100 is greater"},
      {"missing key", std::string(good).replace(late + 2, 4, "mode"), "missing field `node`"},
      {"a rule fault, then a syntax fault: the syntax fault is reported",
       replace_all(replace_all(good, "\"a1100\"", "1"), "\"a1150\"", "{ oops"), "expected '=', saw ','"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = expect_same_reading(c.text);
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
  }
}

// What the reading apart cannot see within one entry: the whole-document reading decides.
TEST(SchemaPieces, LeavesToTheWholeDocumentWhatCrossesEntries) {
  const std::string one = entry(1);
  const std::string cases[] = {
      // A root table after the entries: loads, with its timestamp.
      "group_id = \"g\"\n" + one + one + "[timestamp]\ninterval = \"5ms\"\n",
      // ...and defined twice.
      std::string(root) + one + one + "[timestamp]\ninterval = \"5ms\"\n",
      // The entries defined in the root part as well.
      std::string(root) + "node_devices = []\n" + one,
      std::string(root) + "node_devices.x = 1\n" + one,
      std::string(root) + "[node_devices]\n" + one,
      // A header that a line-start test alone would split on.
      std::string(root) + one + "[[node_devices.metrics]] @\nname = \"x\"\n" + one,
      // Inline tables may not span lines.
      std::string(root) + "x = { a = 1,\n" + one + "}\n",
      // Nothing but the root.
      std::string(root),
  };
  const std::string_view expected[] = {"<loaded>",
                                       "cannot redefine existing table 'timestamp'",
                                       "cannot redefine existing array 'node_devices'",
                                       "cannot redefine existing table 'node_devices'",
                                       "cannot redefine existing table 'node_devices'",
                                       "expected a comment or whitespace, saw '['",
                                       "TOML parse error at line 3,",
                                       "missing field `node_devices`"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i]);
    const std::string report = expect_same_reading(cases[i]);
    EXPECT_NE(report.find(expected[i]), std::string::npos) << report;
  }
  auto late_timestamp = Schema::from_str(apart(cases[0]));
  ASSERT_TRUE(late_timestamp);
  EXPECT_EQ(late_timestamp->timestamp->interval.count, 5);
}

class SchemaPiecesFile : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view bytes) {
    return dir_.write("schema.toml", bytes);
  }

  test_support::TempDir dir_{"schema-pieces"};
};

// A file reads as its text does, also when a fault sends it to the whole-document reading.
TEST_F(SchemaPiecesFile, ReadsAndReportsLikeItsText) {
  const std::string text = apart(many_entries(1500));
  auto from_text = Schema::from_str(text);
  auto from_file = Schema::from_file(write(text));
  ASSERT_TRUE(from_text && from_file);
  EXPECT_TRUE(test_support::same_schema(*from_text, *from_file));

  const std::string bad = replace_all(text, "\"a1400\"", "14");
  EXPECT_EQ(outcome(Schema::from_file(write(bad))), outcome(Schema::from_str(bad)));
  EXPECT_NE(outcome(Schema::from_str(bad)).find("invalid type: integer `14`, expected a string"), std::string::npos);
}

}  // namespace
}  // namespace radaz_ivozo::fake_spb::schema_reader
