// The schema rules of the Sparkplug 3.0 mode: each bad document reported at its position,
// in the loader's layout; case collisions as warnings.

#include "sparkplug3/schema_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace radaz_ivozo::sparkplug3 {
namespace {

// Lines 1 to 3; entries follow.
constexpr std::string_view head =
    "group_id = \"G\"\n"
    "timestamp = { interval = \"1000\" }\n"
    "\n";

std::string entry(std::string_view node, std::string_view device, std::string_view metrics) {
  std::string text = "[[node_devices]]\nnode = \"" + std::string(node) + "\"\n";
  if (!device.empty()) text += "device = \"" + std::string(device) + "\"\n";
  return text + "metrics = [" + std::string(metrics) + "]\n";
}

// An entry whose metrics follow as [[node_devices.metrics]] tables.
std::string entry_open(std::string_view node) { return "[[node_devices]]\nnode = \"" + std::string(node) + "\"\n"; }

// A metric named "m" with a fixed int32 value, 53 characters long. Written twice in one list it
// gives a repeated name, and the second copy starts at column 67 of a line that opens with
// `metrics = [`.
constexpr std::string_view int_metric = R"({ name = "m", value = { type = "int32", fixed = 1 } })";

// Folds each outcome into one string that can be compared: a marker holding the loader's error
// when the text does not load, "<passed>" when the check succeeds, otherwise the failure's cause
// message, which at() lays out.
std::string check(const std::string& text) {
  auto located = fake_spb::schema_reader::read_located(text);
  if (!located) return "<not loaded: " + located.error().to_error().to_line() + ">";
  auto checked = check_schema(*located);
  if (checked) return "<passed>";
  // A failed check must carry the loader's own kind, a TOML parse error, so that it prints like
  // one.
  EXPECT_EQ(checked.error().kind(), fake_spb::Error::Kind::ParseToml);
  return checked.error().cause().message();
}

// The loader's layout: position, the line with a caret under `column`, the message.
std::string at(std::uint32_t line, std::uint32_t column, const std::string& line_text, const std::string& message) {
  const std::string n = std::to_string(line);
  const std::string gutter(n.size(), ' ');
  return "TOML parse error at line " + n + ", column " + std::to_string(column) + "\n" + gutter + " |\n" + n + " | " +
         line_text + "\n" + gutter + " | " + std::string(column - 1, ' ') + "^\n" + message;
}

TEST(SchemaCheck, FaultsAreReportedAtTheirPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string report;
  };
  const std::string bad_id = "invalid Sparkplug id: string \"a/b\", expected no `+`, `/`, `#` or NUL";
  const Case cases[] = {
      {"group id with a wildcard", "group_id = \"G#\"\ntimestamp = { interval = \"1000\" }\n" + entry("N", "", ""),
       at(1, 12, "group_id = \"G#\"",
          "invalid Sparkplug id: string \"G#\", expected no `+`, `/`, `#` or NUL")},
      {"empty node id", std::string(head) + entry("", "", ""),
       at(5, 8, "node = \"\"", "invalid Sparkplug id: empty string")},
      {"device id with a slash", std::string(head) + entry("N", "", "") + entry("N", "a/b", ""),
       at(9, 10, "device = \"a/b\"", bad_id)},
      {"device id with a plus", std::string(head) + entry("N", "d+", ""),
       at(6, 10, "device = \"d+\"", "invalid Sparkplug id: string \"d+\", expected no `+`, `/`, `#` or NUL")},
      {"device repeated under one node",
       std::string(head) + entry("N", "", "") + entry("N", "D", "") + entry("N", "D", ""),
       at(13, 10, "device = \"D\"", "device id \"D\" repeated under node \"N\"")},
      {"metric name repeated",
       std::string(head) + entry("N", "D", std::string(int_metric) + ", " + std::string(int_metric)),
       at(7, 76, "metrics = [" + std::string(int_metric) + ", " + std::string(int_metric) + "]",
          "metric name \"m\" repeated in N/D")},
      {"a node metric named like the birth's own",
       std::string(head) + entry("N", "", R"({ name = "bdSeq", value = { type = "int64", fixed = 1 } })"),
       at(6, 21, R"(metrics = [{ name = "bdSeq", value = { type = "int64", fixed = 1 } }])",
          "metric name \"bdSeq\" repeated in N")},
      {"quality of another type",
       std::string(head) + entry_open("N") +
           "[[node_devices.metrics]]\nname = \"q\"\nvalue = { type = \"int8\", fixed = 1 }\n"
           "properties = { Quality = { type = \"int64\", fixed = 192 } }\n",
       at(9, 26, R"(properties = { Quality = { type = "int64", fixed = 192 } })",
          "invalid `Quality` property: expected a fixed int32 of 0, 192 or 500")},
      {"quality of another value",
       std::string(head) + entry_open("N") +
           "[[node_devices.metrics]]\nname = \"q\"\nvalue = { type = \"int8\", fixed = 1 }\n"
           "properties = { Quality = { type = \"int32\", fixed = 100 } }\n",
       at(9, 26, R"(properties = { Quality = { type = "int32", fixed = 100 } })",
          "invalid `Quality` property: expected a fixed int32 of 0, 192 or 500")},
      {"quality drawn from a range",
       std::string(head) + entry_open("N") +
           "[[node_devices.metrics]]\nname = \"q\"\nvalue = { type = \"int8\", fixed = 1 }\n"
           "properties = { Quality = { type = \"int32\", range = { min = 0, max = 192 } } }\n",
       at(9, 26, R"(properties = { Quality = { type = "int32", range = { min = 0, max = 192 } } })",
          "invalid `Quality` property: expected a fixed int32 of 0, 192 or 500")},
      {"entry in its array form", std::string(head) + "node_devices = [[\"N\", \"x#\", []]]\n",
       at(4, 23, "node_devices = [[\"N\", \"x#\", []]]",
          "invalid Sparkplug id: string \"x#\", expected no `+`, `/`, `#` or NUL")},
  };
  // SCOPED_TRACE names the case in any failure, since every case goes through the same EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.text), c.report);
  }
}

// Large files are read in batches on several threads, and entries written alike share their
// places: a fault far into the file is still named at its own line, as when the whole
// document is read at once (a header of another table after the entries forces that).
TEST(SchemaCheck, FaultsDeepInALargeFileAreReportedAtTheirLine) {
  // `line` tracks the header line of the next entry. It starts at 4, after the three lines of
  // `head`, and each entry with a device adds four. After 3000 entries it is 12004, the header of
  // entry Z, whose metrics line is line + 3 = 12007.
  std::string text(head);
  std::uint32_t line = 4;
  const std::string metrics = std::string(int_metric) + ", " + R"({ name = "q", value = { type = "int8", fixed = 1 }, )" +
                              R"(properties = { Quality = { type = "int32", fixed = 0 } } })";
  for (int n = 0; n < 3000; ++n) {
    text += entry("N" + std::to_string(n), "D", metrics);
    line += 4;
  }
  const std::string bad_quality = R"({ name = "q", value = { type = "int8", fixed = 1 }, )"
                                  R"(properties = { Quality = { type = "int32", fixed = 7 } } })";
  const std::string bad_line = "metrics = [" + std::string(int_metric) + ", " + bad_quality + "]";
  // The two documents share the filler and differ only in the last entry: one has a Quality of 7,
  // the other has "m" twice.
  const std::string quality_text = text + entry("Z", "D", std::string(int_metric) + ", " + bad_quality);
  const std::string repeated_text = text + entry("Z", "D", std::string(int_metric) + ", " + std::string(int_metric));
  // Keeps the filler above 512 KiB, so that both faults really lie deep in a large file.
  ASSERT_GT(text.size(), std::size_t{512} << 10);
  // find gives a 0-based offset while columns are 1-based, hence the +1; the caret lands on the
  // `{` of the bad Quality table.
  const std::string quality_report =
      at(line + 3, static_cast<std::uint32_t>(bad_line.find("{ type = \"int32\", fixed = 7") + 1), bad_line,
         "invalid `Quality` property: expected a fixed int32 of 0, 192 or 500");
  const std::string repeated_line = "metrics = [" + std::string(int_metric) + ", " + std::string(int_metric) + "]";
  // rfind picks the second "m", the one reported as repeated, and the caret goes under its opening
  // quote.
  const std::string repeated_report = at(line + 3, static_cast<std::uint32_t>(repeated_line.rfind("\"m\"") + 1),
                                         repeated_line, "metric name \"m\" repeated in Z/D");
  // The same two reports must come out with nothing after the entries and with another table's
  // header after them.
  for (const char* tail : {"", "[other]\n"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(check(quality_text + tail), quality_report);
    EXPECT_EQ(check(repeated_text + tail), repeated_report);
  }
}

TEST(SchemaCheck, GoodSchemasPassAndCaseCollisionsWarn) {
  // Only case collisions here, none of them errors: Temp/temp and bdSeq/BDSEQ among N's metrics
  // (bdSeq is counted though the document never names it), N/n among node ids, and D/d among N's
  // devices. A Quality of 500 passes.
  const std::string text = std::string(head) + entry("N", "", R"({ name = "Temp", value = { type = "int32", fixed = 1 } }, { name = "temp", value = { type = "int32", fixed = 1 } }, { name = "BDSEQ", value = { type = "int32", fixed = 1 } })") +
                           entry("n", "", "") + entry("N", "D", "") + entry("N", "d", "") +
                           // The same device id under another node is fine.
                           entry_open("M") +
                           "[[node_devices.metrics]]\nname = \"q\"\nvalue = { type = \"int8\", fixed = 1 }\n"
                           "properties = { Quality = { type = \"int32\", fixed = 500 } }\n";
  auto located = fake_spb::schema_reader::read_located(text);
  ASSERT_TRUE(located.has_value());
  // On success check_schema yields its warnings, expected in this order: metric names, then node
  // ids, then device ids.
  auto warnings = check_schema(*located);
  ASSERT_TRUE(warnings.has_value()) << warnings.error().to_error().to_line();
  EXPECT_EQ(*warnings, (std::vector<std::string>{
                           "warning: metric names of N \"Temp\" and \"temp\" differ only in case",
                           "warning: metric names of N \"bdSeq\" and \"BDSEQ\" differ only in case",
                           "warning: node ids \"N\" and \"n\" differ only in case",
                           "warning: device ids of node \"N\" \"D\" and \"d\" differ only in case",
                       }));
}

}  // namespace
}  // namespace radaz_ivozo::sparkplug3
