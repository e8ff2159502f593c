/*
 * Tests the schema loader, which turns TOML text or a file into a Schema (group id, timestamp
 * description, node/device entries with metric value descriptions) or into an Error whose kind,
 * outer message and cause the tests inspect. Small document builders start from a shared head so
 * each case changes one spot. expect_fault rebuilds the exact caret report the loader must produce
 * and compares it with the cause message. Load tests compare parsed records with values built
 * directly, and test_support::same_schema shows that alternative spellings load to the same
 * records as the plain form. File tests use a TempDir fixture for read and UTF-8 failures.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fake_spb/schema.hpp"
#include "schema_builders.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::fake_spb {
namespace {

namespace fj = fake_json;
using Unit = fj::TimestampInterval::Unit;

// ---- documents ----

// Lines 1 to 4; an entry of node n follows, then whatever a case adds.
constexpr std::string_view head =
    "group_id = \"g\"\n"
    "timestamp = { interval = \"1000\" }\n"
    "[[node_devices]]\n"
    "node = \"n\"\n";

// A document whose only metric has `value` = the given text, on line 7.
std::string with_value(std::string_view value) {
  return std::string(head) + "[[node_devices.metrics]]\nname = \"m\"\nvalue = " + std::string(value) + "\n";
}

// A document whose only metric has the given extra line (line 8) after an int8 value.
std::string with_metric_line(std::string_view line) {
  return with_value("{ type = \"int8\", fixed = 1 }") + std::string(line) + "\n";
}

// A document whose only metric's value is a datetime with the given keys.
std::string with_datetime(std::string_view keys) {
  return with_value("{ type = \"datetime\", " + std::string(keys) + " }");
}

// A document with the given timestamp line (line 2) and no entries.
std::string with_timestamp(std::string_view timestamp) {
  return "group_id = \"g\"\n" + std::string(timestamp) + "\nnode_devices = []\n";
}

// ---- checking errors ----

std::string line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t i = 1; i < line; ++i) start = text.find('\n', start) + 1;
  // When the last line has no newline, find yields npos and substr clamps the length to the end of
  // the text.
  return std::string(text.substr(start, text.find('\n', start) - start));
}

// The loader's report for a text that must fail as a TOML error.
std::string toml_error(std::string_view text) {
  // Returns marker strings instead of a report, so that a comparison against an expected report
  // fails with readable output rather than reading a missing error.
  auto schema = Schema::from_str(text);
  if (schema.has_value()) return "<loaded>";
  // Only a ParseToml error carries the TOML report. Any other kind becomes a marker that includes
  // its one-line form, so a failing test shows what came back instead.
  if (schema.error().kind() != Error::Kind::ParseToml) return "<not a ParseToml error: " + schema.error().to_error().to_line() + ">";
  // The outer message is the same for every parse failure. The position and the detail live only
  // in the cause, which is what gets returned.
  EXPECT_EQ(schema.error().message(), std::string("parse toml error"));
  return schema.error().cause().message();
}

// One document that must fail. line is the 1-based line of the report, at locates the caret, and
// message is the report's last line.
struct BadCase {
  const char* name;
  std::string text;
  std::uint32_t line;
  std::string at;  // the caret stands under the first occurrence of this in the line
  std::string message;
};

// Derives the whole expected report from the case, so each case only states where the fault is and
// what it says.
void expect_fault(const BadCase& c) {
  SCOPED_TRACE(c.name);
  const std::string line_text = line_of(c.text, c.line);
  // This is a byte offset. The loader counts columns in characters, but every case keeps the text
  // before the marker ASCII, where the two agree.
  const std::size_t offset = line_text.find(c.at);
  // Being an ASSERT, this ends only the current case when a marker was written wrong. The loop in
  // the caller goes on with the next case.
  ASSERT_NE(offset, std::string::npos) << "bad test case: '" << c.at << "' not in line " << c.line;
  const std::string number = std::to_string(c.line);
  const std::string gutter(number.size(), ' ');
  const std::string expected = "TOML parse error at line " + number + ", column " + std::to_string(offset + 1) + "\n" +
                               gutter + " |\n" + number + " | " + line_text + "\n" + gutter + " | " +
                               std::string(offset, ' ') + "^\n" + c.message;
  EXPECT_EQ(toml_error(c.text), expected);
}

// The order of the type names matches the variant indices that kind_of uses below: boolean is 0,
// int8 is 1, and so on up to option at 13.
const std::string unknown_kind_list =
    "one of `boolean`, `int8`, `int16`, `int32`, `int64`, `uint8`, `uint16`, `uint32`, `uint64`, `float`, "
    "`double`, `string`, `datetime`, `option`";

TEST(SchemaLoader, RejectsEachRuleBreakAtItsPosition) {
  const BadCase cases[] = {
      // The root and the entries.
      {"group_id not a string", "group_id = 5\n", 1, "5", "invalid type: integer `5`, expected a string"},
      {"timestamp missing", "group_id = \"g\"\nnode_devices = []\n", 1, "g", "missing field `timestamp`"},
      {"node_devices missing", "group_id = \"g\"\ntimestamp = { interval = \"1\" }\n", 1, "g",
       "missing field `node_devices`"},
      {"first fault in file order wins", "node_devices = 5\ngroup_id = 5\n", 1, "5",
       "invalid type: integer `5`, expected a sequence"},
      {"timestamp not a table", with_timestamp("timestamp = 5"), 2, "5",
       "invalid type: integer `5`, expected struct TimestampSchema"},
      {"timestamp array too short", with_timestamp("timestamp = [\"1000\"]"), 2, "[",
       "invalid length 1, expected struct TimestampSchema with 2 elements"},
      {"timestamp without interval", with_timestamp("timestamp = { start_time = 0 }"), 2, "{",
       "missing field `interval`"},
      {"node_devices a table", "group_id = \"g\"\ntimestamp = { interval = \"1\" }\nnode_devices = {}\n", 3, "{",
       "invalid type: map, expected a sequence"},
      {"entry not a table", "group_id = \"g\"\ntimestamp = { interval = \"1\" }\nnode_devices = [5]\n", 3, "5",
       "invalid type: integer `5`, expected struct NodeDeviceSchema"},
      {"entry without node", "group_id = \"g\"\ntimestamp = { interval = \"1\" }\n[[node_devices]]\nmetrics = []\n", 3,
       "[", "missing field `node`"},
      {"entry without metrics", "group_id = \"g\"\ntimestamp = { interval = \"1\" }\n[[node_devices]]\nnode = \"n\"\n", 3,
       "[", "missing field `metrics`"},
      {"entry array too short",
       "group_id = \"g\"\ntimestamp = { interval = \"1\" }\nnode_devices = [[\"n\", \"d\"]]\n", 3, "[\"n\"",
       "invalid length 2, expected struct NodeDeviceSchema with 3 elements"},
      {"device not a string",
       "group_id = \"g\"\ntimestamp = { interval = \"1\" }\n[[node_devices]]\nnode = \"n\"\ndevice = true\nmetrics = []\n",
       5, "true", "invalid type: boolean `true`, expected a string"},
      {"metrics not an array", std::string(head) + "metrics = \"none\"\n", 5, "\"none\"",
       "invalid type: string \"none\", expected a sequence"},

      // Metrics.
      {"metric without name", std::string(head) + "[[node_devices.metrics]]\nvalue = { type = \"boolean\" }\n", 5, "[",
       "missing field `name`"},
      {"metric without value", std::string(head) + "[[node_devices.metrics]]\nname = \"m\"\n", 5, "[",
       "missing field `value`"},
      {"metric array too short", std::string(head) + "metrics = [[\"m\"]]\n", 5, "[\"m\"]",
       "invalid length 1, expected struct MetricSchema with 6 elements"},
      {"is_historical a plain boolean", with_metric_line("is_historical = true"), 8, "true",
       "invalid type: boolean `true`, expected struct BoolSchema"},
      {"is_transient an empty array", with_metric_line("is_transient = []"), 8, "[",
       "invalid length 0, expected struct BoolSchema with 1 element"},
      {"fixed flag not a boolean", with_metric_line("is_historical = { fixed = \"yes\" }"), 8, "\"yes\"",
       "invalid type: string \"yes\", expected a boolean"},
      {"properties not a table", with_metric_line("properties = 5"), 8, "5",
       "invalid type: integer `5`, expected a map"},
      {"property with unknown type", with_metric_line("properties = { unit = { type = \"text\" } }"), 8, "\"text\"",
       "unknown variant `text`, expected " + unknown_kind_list},

      // Value descriptions.
      {"value not a table", with_value("5"), 7, "5", "invalid type: integer `5`, expected internally tagged enum ValueSchema"},
      {"value without type", with_value("{ fixed = 1 }"), 7, "{", "missing field `type`"},
      {"unknown type", with_value("{ type = \"int9\", fixed = 1 }"), 7, "\"int9\"",
       "unknown variant `int9`, expected " + unknown_kind_list},
      {"type not a string", with_value("{ type = 8, fixed = 1 }"), 7, "8",
       "invalid type: integer `8`, expected variant identifier"},
      {"number with two keys", with_value("{ type = \"int8\", fixed = 1, range = {} }"), 7, "{",
       "invalid value: map, expected map with a single key"},
      {"number with an extra key", with_value("{ type = \"int8\", fixed = 1, unit = \"C\" }"), 7, "{",
       "invalid value: map, expected map with a single key"},
      {"number with type alone", with_value("{ type = \"int8\" }"), 7, "{",
       "invalid value: map, expected map with a single key"},
      {"number with unknown variant", with_value("{ type = \"int8\", min = 1 }"), 7, "min",
       "unknown variant `min`, expected `fixed` or `range`"},
      {"u8 too large", with_value("{ type = \"uint8\", fixed = 300 }"), 7, "300",
       "invalid value: integer `300`, expected u8"},
      {"i8 too small", with_value("{ type = \"int8\", fixed = -129 }"), 7, "-129",
       "invalid value: integer `-129`, expected i8"},
      {"u64 negative", with_value("{ type = \"uint64\", range = { max = -1 } }"), 7, "-1",
       "invalid value: integer `-1`, expected u64"},
      {"i32 from a float", with_value("{ type = \"int32\", fixed = 1.5 }"), 7, "1.5",
       "invalid type: floating point `1.5`, expected i32"},
      {"i16 from a whole float", with_value("{ type = \"int16\", fixed = 2.0 }"), 7, "2.0",
       "invalid type: floating point `2.0`, expected i16"},
      {"double from a string", with_value("{ type = \"double\", fixed = \"x\" }"), 7, "\"x\"",
       "invalid type: string \"x\", expected f64"},
      {"float from a date-time", with_value("{ type = \"float\", fixed = 2024-01-01 }"), 7, "2024",
       "invalid type: datetime, expected f32"},
      {"range one element", with_value("{ type = \"int32\", range = [0] }"), 7, "[0]",
       "invalid length 1, expected struct NumberRangeSchema with 2 elements"},
      {"range three elements", with_value("{ type = \"int32\", range = [0, 1, 2] }"), 7, "[0",
       "invalid length 3, expected struct NumberRangeSchema with 2 elements"},
      {"range not a table", with_value("{ type = \"int32\", range = 5 }"), 7, "5",
       "invalid type: integer `5`, expected struct NumberRangeSchema"},
      {"string with no key", with_value("{ type = \"string\" }"), 7, "{",
       "invalid value: map, expected map with a single key"},
      {"string with unknown variant", with_value("{ type = \"string\", choices = [] }"), 7, "choices",
       "unknown variant `choices`, expected one of `fixed`, `random`, `samples`"},
      {"string fixed not a string", with_value("{ type = \"string\", fixed = 5 }"), 7, "5",
       "invalid type: integer `5`, expected a string"},
      {"samples not an array", with_value("{ type = \"string\", samples = \"on\" }"), 7, "\"on\"",
       "invalid type: string \"on\", expected a sequence"},
      {"sample not a string", with_value("{ type = \"string\", samples = [\"a\", 1] }"), 7, "1",
       "invalid type: integer `1`, expected a string"},
      {"random without length", with_value("{ type = \"string\", random = { charset = \"ab\" } }"), 7, "{ charset",
       "missing field `length`"},
      {"random array too short", with_value("{ type = \"string\", random = [\"ab\"] }"), 7, "[",
       "invalid length 1, expected struct variant StringSchema::Random with 2 elements"},
      {"random not a table", with_value("{ type = \"string\", random = 5 }"), 7, "5",
       "invalid type: integer `5`, expected struct variant StringSchema::Random"},
      {"length not a table", with_value("{ type = \"string\", random = { length = 8 } }"), 7, "8",
       "invalid type: integer `8`, expected string or map"},
      {"length with no key", with_value("{ type = \"string\", random = { length = {} } }"), 7, "{} ",
       "invalid value: map, expected map with a single key"},
      {"length as a bare variant name", with_value("{ type = \"string\", random = { length = \"fixed\" } }"), 7,
       "\"fixed\"", "invalid type: unit variant, expected newtype variant"},
      {"datetime without interval", with_datetime("start_time = 0"), 7, "{", "missing field `interval`"},
      {"interval an integer", with_datetime("interval = 5"), 7, "5", "invalid type: integer `5`, expected a string"},
      {"start_time a quoted date-time", with_datetime("start_time = \"2024-01-01T00:00:00Z\", interval = \"1s\""), 7,
       "\"2024", "data did not match any variant of untagged enum TimestampValue"},
      {"start_time a float", with_datetime("start_time = 1.5, interval = \"1\""), 7, "1.5",
       "data did not match any variant of untagged enum TimestampValue"},
      {"option without value", with_value("{ type = \"option\" }"), 7, "{", "missing field `value`"},
      {"option value not a table", with_value("{ type = \"option\", value = 5 }"), 7, "5",
       "invalid type: integer `5`, expected internally tagged enum ValueSchema"},
      {"fault inside nested options",
       with_value("{ type = \"option\", value = { type = \"option\", value = { type = \"uint16\", fixed = 70000 } } }"), 7,
       "70000", "invalid value: integer `70000`, expected u16"},

      // Metadata: its descriptions stand on their own.
      {"metadata not a table", with_metric_line("metadata = 5"), 8, "5",
       "invalid type: integer `5`, expected struct MetadataSchema"},
      {"metadata empty array", with_metric_line("metadata = []"), 8, "[",
       "invalid length 0, expected struct MetadataSchema with 8 elements"},
      {"is_multi_part a plain boolean", with_metric_line("metadata = { is_multi_part = false }"), 8, "false",
       "invalid type: boolean `false`, expected struct BoolSchema"},
      {"content_type with no key", with_metric_line("metadata = { content_type = {} }"), 8, "{} ",
       "wanted exactly 1 element, found 0 elements"},
      {"content_type with two keys", with_metric_line("metadata = { md5 = { fixed = \"a\", samples = [] } }"), 8,
       "{ fixed", "wanted exactly 1 element, more than 1 element"},
      {"description a number", with_metric_line("metadata = { description = 5 }"), 8, "5", "wanted string or table"},
      {"file_name an array", with_metric_line("metadata = { file_name = [\"a\"] }"), 8, "[",
       "wanted string or table"},
      {"file_type a bare variant name", with_metric_line("metadata = { file_type = \"random\" }"), 8, "\"random\"",
       "invalid type: unit variant, expected struct variant"},
      {"content_type an unknown name", with_metric_line("metadata = { content_type = \"text/plain\" }"), 8,
       "\"text/plain\"", "unknown variant `text/plain`, expected one of `fixed`, `random`, `samples`"},
      {"size negative", with_metric_line("metadata = { size = { fixed = -1 } }"), 8, "-1",
       "invalid value: integer `-1`, expected u64"},
      {"seq with unknown variant", with_metric_line("metadata = { seq = { exact = 1 } }"), 8, "exact",
       "unknown variant `exact`, expected `fixed` or `range`"},
      {"length with no key under metadata",
       with_metric_line("metadata = { content_type = { random = { length = {} } } }"), 8, "{} ",
       "wanted exactly 1 element, found 0 elements"},

      // Interval texts.
      {"interval with microseconds as us", with_timestamp("timestamp = { interval = \"5us\" }"), 2, "\"5us\"",
       "Invalid timestamp interval"},
      {"interval with minutes", with_timestamp("timestamp = { interval = \"5m\" }"), 2, "\"5m\"",
       "Invalid timestamp interval"},
      {"interval with a decimal point", with_timestamp("timestamp = { interval = \"1.5s\" }"), 2, "\"1.5s\"",
       "Invalid timestamp interval"},
      {"interval with a space", with_timestamp("timestamp = { interval = \" 5s\" }"), 2, "\" 5s\"",
       "Invalid timestamp interval"},
      {"interval unit alone", with_timestamp("timestamp = { interval = \"s\" }"), 2, "\"s\"",
       "Invalid timestamp interval"},
      {"interval empty", with_timestamp("timestamp = { interval = \"\" }"), 2, "\"\"", "Invalid timestamp interval"},
      {"interval too large", with_timestamp("timestamp = { interval = \"99999999999999999999\" }"), 2, "\"9",
       "Invalid timestamp interval"},
  };
  // Each case is checked on its own, so one wrong report does not hide the rest.
  for (const BadCase& c : cases) expect_fault(c);
}

// Ranges, charsets and date-time starts that no generator could draw from.
TEST(SchemaLoader, RejectsDescriptionsNoGeneratorCanUse) {
  // The same message is expected whether the timestamp is written as a table or as an array.
  const std::string no_unit = "interval needs a unit (s, ms, Ms or ns) when start_time is a date-time";
  // The printed start_time is followed by this text. The two cases below use starts just outside
  // it: 2262-04-12T00:00:00 lies after the upper bound, and 1677-09-21T00:12:43 lies before
  // 00:12:43.145224192 at whole-second precision.
  const std::string ns_range = " lies outside the 64-bit range of nanoseconds since 1970 "
                               "(1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)";
  // These documents are well formed. The loader rejects them when it checks the values, and the
  // caret points at the range, charset or start value. A float range with no bounds takes the f32
  // limits, and -3.4028235e+38 to 3.4028235e+38 overflows to an infinite width. A length range
  // with no max reaches the u64 maximum, far over the 268435455-byte cap, and fixed = 268435456 is
  // one byte over it.
  const BadCase cases[] = {
      {"int range min above max", with_value("{ type = \"int32\", range = { min = 10, max = 5 } }"), 7, "{ min",
       "range min 10 is greater than max 5"},
      {"u8 range min above the largest u8", with_value("{ type = \"uint8\", range = { min = 5, max = 4 } }"), 7,
       "{ min", "range min 5 is greater than max 4"},
      {"metadata size range as array, reversed", with_metric_line("metadata = { size = { range = [10, 1] } }"), 8,
       "[10", "range min 10 is greater than max 1"},
      {"float range with no bounds", with_value("{ type = \"float\", range = {} }"), 7, "{} ",
       "range from -3.4028235e+38 to 3.4028235e+38 is too wide for f32: max - min is not finite"},
      {"double range wider than the largest double",
       with_value("{ type = \"double\", range = { min = -1e308, max = 1e308 } }"), 7, "{ min",
       "range from -1e+308 to 1e+308 is too wide for f64: max - min is not finite"},
      {"double range to infinity", with_value("{ type = \"double\", range = { min = 0.0, max = inf } }"), 7, "{ min",
       "range from 0 to inf is too wide for f64: max - min is not finite"},
      {"double range min NaN", with_value("{ type = \"double\", range = { min = nan, max = 1.0 } }"), 7, "nan",
       "range min is NaN"},
      {"float range max NaN", with_value("{ type = \"float\", range = [0.0, nan] }"), 7, "nan", "range max is NaN"},
      {"empty charset", with_value("{ type = \"string\", random = { charset = \"\", length = { fixed = 3 } } }"), 7,
       "\"\"", "charset is empty: it needs at least one character"},
      {"random length with no upper bound", with_value("{ type = \"string\", random = { length = { range = {} } } }"), 7,
       "{ range", "random string length may reach 18446744073709551615, more than the 268435455 bytes an MQTT message can carry"},
      {"random length fixed too long", with_value("{ type = \"string\", random = { length = { fixed = 268435456 } } }"), 7,
       "{ fixed", "random string length may reach 268435456, more than the 268435455 bytes an MQTT message can carry"},
      {"local date start", with_timestamp("timestamp = { start_time = 2024-01-01, interval = \"1s\" }"), 2, "2024",
       "start_time must have both a date and a time, found a local date"},
      {"local time start", with_datetime("start_time = 07:00:00, interval = \"1s\""), 7, "07:00",
       "start_time must have both a date and a time, found a local time"},
      {"date-time start without a unit", with_timestamp("timestamp = { start_time = 2024-01-01T00:00:00Z, interval = \"1000\" }"),
       2, "\"1000\"", no_unit},
      {"date-time start without a unit, array form", with_timestamp("timestamp = [2024-01-01T00:00:00Z, \"5\"]"), 2,
       "\"5\"", no_unit},
      {"after the nanosecond range", with_datetime("start_time = 2262-04-12T00:00:00Z, interval = \"1ns\""), 7, "2262",
       "start_time 2262-04-12T00:00:00" + ns_range},
      {"before the nanosecond range", with_datetime("start_time = 1677-09-21T00:12:43+00:00, interval = \"10ns\""), 7,
       "1677", "start_time 1677-09-21T00:12:43" + ns_range},
  };
  // As in the table above, each case is traced by its name.
  for (const BadCase& c : cases) expect_fault(c);
}

// The wording for syntax faults comes from the TOML reader, so only the report's position prefix
// and shape are checked. The cases are a missing value, a duplicated key, an unclosed array, an
// unclosed inline table, second 60, and a NUL inside a string.
TEST(SchemaLoader, ReportsSyntaxErrorsWithTheReadersDescription) {
  // Only the line is stated because the column and the description come from the reader.
  struct Syntax {
    std::string text;
    std::uint32_t line;
  };
  // The last case passes the length 11 so the embedded NUL and the text after it stay in the
  // string; the C-string constructor would stop at the NUL.
  const Syntax cases[] = {
      {"group_id = \"g\"\ntimestamp = \n", 2},
      {"group_id = \"g\"\ngroup_id = \"h\"\n", 2},
      {"a = [1,\n", 1},
      {"a = { b = 1\n", 1},
      {"t = 2024-01-01T00:00:60Z\n", 1},
      {std::string("a = \"nul\0\"\n", 11), 1},
  };
  for (const Syntax& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string report = toml_error(c.text);
    // Checking the line number confirms that the fault is located where it was written, even
    // though the rest of the text is not compared.
    EXPECT_TRUE(report.starts_with("TOML parse error at line " + std::to_string(c.line) + ", column ")) << report;
    // Position line, gutter, source line, caret line, then the reader's own description.
    const std::size_t lines = std::count(report.begin(), report.end(), '\n');
    EXPECT_GE(lines, 4u) << report;
    // Like the reports built in expect_fault, the description ends the report with no newline
    // after it.
    EXPECT_FALSE(report.ends_with("\n")) << report;
  }
}

TEST(SchemaLoader, LaysOutThePositionForAnyLineWidth) {
  // The gutter is one space wide for a one-digit line number, so the bar lines start with "  |".
  EXPECT_EQ(toml_error(""),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | \n"
            "  | ^\n"
            "missing field `group_id`");
  EXPECT_EQ(toml_error("# a comment\n\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | # a comment\n"
            "  | ^\n"
            "missing field `group_id`");
  // Two-digit line numbers widen the gutter; a tab before the value is repeated under it.
  EXPECT_EQ(toml_error(std::string(9, '\n') + "group_id =\t[]\n"),
            "TOML parse error at line 10, column 12\n"
            "   |\n"
            "10 | group_id =\t[]\n"
            "   |           \t^\n"
            "invalid type: sequence, expected a string");
  // Columns count characters, not bytes.
  EXPECT_EQ(toml_error("\"größe\" = 1\ngroup_id = { x = \"é\" }\n"),
            "TOML parse error at line 2, column 12\n"
            "  |\n"
            "2 | group_id = { x = \"é\" }\n"
            "  |            ^\n"
            "invalid type: map, expected a string");
}

// Each text nests tables or arrays beyond the 512-level limit, or options beyond the 128-level
// limit. Each must come back as a ParseToml report naming the limit, located on the stated line.
TEST(SchemaLoader, SurvivesNestingDeeperThanTheReaderCanParse) {
  // Shared by the four cases where the TOML nesting itself is too deep.
  const std::string too_deep = "tables and arrays nested too deeply: more than 512 levels";
  std::string dotted = "x";
  // 100000 dotted segments make a key that is 100000 tables deep.
  for (int i = 0; i < 100'000; ++i) dotted += ".a";
  std::string header = "[x";
  for (int i = 0; i < 100'000; ++i) header += ".a";
  struct Deep {
    const char* name;
    std::string text;
    std::uint32_t line;
    std::string message;
  };
  const Deep cases[] = {
      {"dotted key", dotted + " = 1\n", 1, too_deep},
      {"table header", header + "]\n", 1, too_deep},
      {"dotted keys inside inline tables", "a = " + [] {
         // Each repeat opens an inline table and a four-part dotted key, so 1000 repeats pass 512
         // levels many times over. The text is left unclosed, yet the depth message is the one
         // expected.
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "{ b.c.d.e = ";
         return s;
       }(), 1, too_deep},
      {"arrays", "a = " + std::string(100'000, '['), 1, too_deep},
      {"option values", with_value([] {
         // Starts from a valid int8 value, so the only fault is the depth of the wrapping.
         std::string v = "{ type = \"int8\", fixed = 1 }";
         // 200 wraps add about 200 TOML levels, which is under 512, so it is the option limit of
         // 128 that trips, not the reader's limit.
         for (int i = 0; i < 200; ++i) v = "{ type = \"option\", value = " + v + " }";
         return v;
       }()),
       7, "option values nested too deeply: more than 128 levels"},
  };
  for (const Deep& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = toml_error(c.text);
    // The reports echo source lines that can be 100000 characters long, so failure output is cut
    // to the first 100.
    EXPECT_TRUE(report.starts_with("TOML parse error at line " + std::to_string(c.line) + ", column "))
        << report.substr(0, 100);
    // Shows the last 100 characters on failure. When the report is shorter than 100, the start
    // offset is kept at 0.
    EXPECT_TRUE(report.ends_with("\n" + c.message)) << report.substr(report.size() > 100 ? report.size() - 100 : 0);
  }

  // Deep but sane: options nested 100 levels load.
  std::string v = "{ type = \"boolean\" }";
  // 100 levels of option stay under the 128 limit, so this document must load.
  for (int i = 0; i < 100; ++i) v = "{ type = \"option\", value = " + v + " }";
  auto schema = Schema::from_str(with_value(v));
  // error() is read only when loading failed, which is when the streamed message is printed.
  ASSERT_TRUE(schema.has_value()) << schema.error().cause().message();
}

// ---- documents that load ----

const ValueSchema& value_of(const Schema& schema, std::size_t entry, std::size_t metric) {
  // at() throws on a bad index instead of reading past the end; the metrics pointer must be
  // non-null.
  return (*schema.node_devices.at(entry).metrics).at(metric).value;
}

// Returns the NumberSchema itself rather than a ValueSchema, so it compares directly with what
// kind_of extracts.
template <class T>
fj::NumberSchema<T> fixed(T value) {
  return fj::NumberSchema<T>{typename fj::NumberSchema<T>::Fixed{value}};
}

template <std::size_t I>
const auto& kind_of(const ValueSchema& value) {
  return std::get<I>(value.kind);
}

// On failure this records a non-fatal failure and returns an empty Schema. Its null timestamp
// makes same_schema return false, so later checks fail instead of stopping the test.
Schema load(std::string_view text) {
  auto schema = Schema::from_str(text);
  if (!schema) {
    ADD_FAILURE() << schema.error().cause().message();
    return Schema{};
  }
  // Moves the loaded records out of the expected value instead of copying them.
  return std::move(*schema);
}


TEST(SchemaLoader, LoadsTheExamplePlant) {
  // The example file is found through a source-directory macro that is not defined in this file.
  auto schema = Schema::from_file(std::filesystem::path(REDODOD_SOURCE_DIR) / "examples" / "plant.toml");
  ASSERT_TRUE(schema.has_value()) << schema.error().to_error().report();

  EXPECT_EQ(schema->group_id, "plant1");
  // With no start_time and a bare "1000" interval, the start is nullopt and the unit is None.
  EXPECT_EQ(*schema->timestamp, fj::TimestampSchema(std::nullopt, {Unit::None, 1000}));
  ASSERT_EQ(schema->node_devices.size(), 2u);
  EXPECT_EQ(schema->node_devices[0].node, "gw1");
  EXPECT_EQ(schema->node_devices[0].device, std::nullopt);
  EXPECT_EQ(schema->node_devices[1].node, "gw1");
  EXPECT_EQ(schema->node_devices[1].device, "pump1");

  const MetricList& node = *schema->node_devices[0].metrics;
  ASSERT_EQ(node.size(), 1u);
  EXPECT_EQ(node[0].name, "uptime");
  // Index 8 is uint64.
  EXPECT_EQ(kind_of<8>(node[0].value), (fj::NumberSchema<std::uint64_t>{fj::NumberRangeSchema<std::uint64_t>{0, 500}}));

  const MetricList& pump = *schema->node_devices[1].metrics;
  ASSERT_EQ(pump.size(), 5u);
  EXPECT_EQ(pump[0].name, "temperature");
  // is_historical was written but holds a default BoolSchema, while is_transient was not written
  // at all and stays nullopt.
  EXPECT_EQ(pump[0].is_historical, fj::BoolSchema{});
  EXPECT_EQ(pump[0].is_transient, std::nullopt);
  EXPECT_EQ(kind_of<9>(pump[0].value), (fj::NumberSchema<float>{fj::NumberRangeSchema<float>{20.0f, 80.0f}}));
  ASSERT_TRUE(pump[0].properties.has_value());
  ASSERT_EQ(pump[0].properties->size(), 1u);
  EXPECT_EQ(kind_of<11>(pump[0].properties->at("engUnit")), (fj::StringSchema{fj::StringSchema::Fixed{"degC"}}));

  EXPECT_EQ(pump[1].name, "state");
  EXPECT_EQ(kind_of<11>(pump[1].value), (fj::StringSchema{fj::StringSchema::Samples{{"on", "off"}}}));

  EXPECT_EQ(pump[2].name, "serial");
  EXPECT_EQ(kind_of<11>(pump[2].value),
            (fj::StringSchema{fj::StringSchema::Random{"ABCDEF0123456789", {fj::NumberSchema<std::uint64_t>::Fixed{8}}}}));

  EXPECT_EQ(pump[3].name, "level");
  // The option holds its inner description through a pointer, which must be set before it is
  // dereferenced.
  const OptionSchema& level = kind_of<13>(pump[3].value);
  ASSERT_TRUE(level.value);
  // Index 3 is int32: the option wraps a fixed 7.
  EXPECT_EQ(kind_of<3>(*level.value), fixed<std::int32_t>(7));

  EXPECT_EQ(pump[4].name, "clock");
  // A UTC start (offset 0) at midnight on 2024-01-01, paired with a one-second interval.
  const fj::DateTimeValue start{fj::DateTimeValue::Date{2024, 1, 1}, fj::DateTimeValue::Time{0, 0, 0, 0}, 0};
  EXPECT_EQ(kind_of<12>(pump[4].value), fj::TimestampSchema(start, {Unit::Seconds, 1}));
  ASSERT_TRUE(pump[4].metadata.has_value());
  EXPECT_EQ(pump[4].metadata->content_type, (fj::StringSchema{fj::StringSchema::Fixed{"text/plain"}}));
  EXPECT_EQ(pump[4].metadata->size, (fj::NumberSchema<std::uint64_t>{fj::NumberRangeSchema<std::uint64_t>{1, 10}}));
  // The metadata gives no seq, so it stays nullopt while content_type and size are set.
  EXPECT_EQ(pump[4].metadata->seq, std::nullopt);
}

// One document in its plain table form; the variants below must load to the same records.
constexpr std::string_view plain = R"(
group_id = "g"
timestamp = { start_time = 5, interval = "10" }

[[node_devices]]
node = "n"
device = "d"

[[node_devices.metrics]]
name = "a"
is_historical = { fixed = true }
is_transient = {}
value = { type = "boolean" }
metadata = { is_multi_part = {}, size = { range = { min = 1, max = 2 } }, md5 = { random = { length = { fixed = 4 } } } }
properties = { p = { type = "datetime", interval = "1" } }

[[node_devices.metrics]]
name = "b"
value = { type = "option", value = { type = "uint16", range = { min = 3 } } }
)";

// Keys the loader does not know are dropped at every level, so this document compares equal to
// plain. The fault cases show that the one-key number and string descriptions reject an extra key
// instead.
TEST(SchemaLoader, IgnoresUnknownKeysEverywhereButInOneKeyDescriptions) {
  constexpr std::string_view extras = R"(
group_id = "g"
comment = "root"
timestamp = { start_time = 5, interval = "10", note = 1 }

[[node_devices]]
node = "n"
device = "d"
location = { hall = 3 }

[[node_devices.metrics]]
name = "a"
unit = "none"
is_historical = { fixed = true, why = "x" }
is_transient = { maybe = true }
value = { type = "boolean", extra = 1 }
metadata = { is_multi_part = { x = 1 }, size = { range = { min = 1, max = 2, step = 1 } }, md5 = { random = { length = { fixed = 4 }, alphabet = "x" } }, other = 1 }
properties = { p = { type = "datetime", interval = "1", zone = "UTC" } }

[[node_devices.metrics]]
name = "b"
value = { type = "option", value = { type = "uint16", range = { min = 3, max2 = 9 } }, chance = 0.5 }
)";
  // load reports its own failure, so a document that fails to parse cannot pass this comparison.
  EXPECT_TRUE(test_support::same_schema(load(extras), load(plain)));
}

// An array stands for a struct whose elements fill its fields in declared order: timestamp as
// [start, interval], is_historical as [fixed], range as [min, max].
TEST(SchemaLoader, ReadsArrayFormsInDeclaredKeyOrder) {
  constexpr std::string_view spelled = R"(
group_id = "g"
timestamp = [5, "10"]
[[node_devices]]
node = "n"
device = "d"
[[node_devices.metrics]]
name = "a"
is_historical = [true]
is_transient = {}
value = { type = "boolean" }
metadata = { is_multi_part = {}, size = { range = [1, 2] }, md5 = { random = { length = { fixed = 4 } } } }
properties = { p = { type = "datetime", interval = "1" } }
[[node_devices.metrics]]
name = "b"
value = { type = "option", value = { type = "uint16", range = { min = 3 } } }
)";
  // The array-form document must compare equal to the table form, entry by entry.
  EXPECT_TRUE(test_support::same_schema(load(spelled), load(plain)));

  // Every element present, optional ones included: range and random as arrays fill both keys.
  Schema schema = load(with_value("{ type = \"string\", random = [\"xy\", { range = [2, 4] }] }"));
  // The array fills charset with "xy" and length with the range 2 to 4.
  EXPECT_EQ(kind_of<11>(value_of(schema, 0, 0)),
            (fj::StringSchema{fj::StringSchema::Random{"xy", {fj::NumberRangeSchema<std::uint64_t>{2, 4}}}}));

  // Whole entries, metrics and metadata as arrays.
  Schema whole = load(R"(
group_id = "g"
timestamp = { interval = "1" }
node_devices = [["n", "d", [["m", { fixed = false }, [true], { type = "int8", fixed = -3 },
  [[false], { fixed = "t" }, { fixed = 1 }, { fixed = 2 }, { fixed = "f" }, { fixed = "ft" }, { fixed = "5" }, { fixed = "x" }],
  {}]]]]
)");
  // The metric array holds name, is_historical, is_transient, value, metadata and properties.
  // Table forms ({ fixed = false }) and array forms ([true]) mix freely inside it.
  ASSERT_EQ(whole.node_devices.size(), 1u);
  EXPECT_EQ(whole.node_devices[0].device, "d");
  // at(0) throws instead of reading past the end if the metrics list came back empty.
  const MetricSchema& m = whole.node_devices[0].metrics->at(0);
  EXPECT_EQ(m.name, "m");
  EXPECT_EQ(m.is_historical, fj::BoolSchema{false});
  EXPECT_EQ(m.is_transient, fj::BoolSchema{true});
  EXPECT_EQ(kind_of<1>(m.value), fixed<std::int8_t>(-3));
  ASSERT_TRUE(m.metadata.has_value());
  // The first metadata element is is_multi_part, given as the array [false].
  EXPECT_EQ(m.metadata->is_multi_part, fj::BoolSchema{false});
  // The fourth metadata element, fixed 2, is read as seq, and the eighth, fixed "x", as
  // description.
  EXPECT_EQ(m.metadata->seq, fixed<std::uint64_t>(2));
  EXPECT_EQ(m.metadata->description, (fj::StringSchema{fj::StringSchema::Fixed{"x"}}));
  ASSERT_TRUE(m.properties.has_value());
  // An empty properties table gives an empty map that is present, not nullopt.
  EXPECT_TRUE(m.properties->empty());
}

// Edges that must load: empty samples, unbounded and one-sided ranges, equal int64 bounds,
// integers for floats, a fixed -inf, signed interval texts, offset and local starts, a
// one-character multibyte charset, and an empty name and string.
TEST(SchemaLoader, LoadsTheEdgesOfEachDescription) {
  Schema schema = load(std::string(head) + R"(metrics = [
  { name = "empty samples", value = { type = "string", samples = [] } },
  { name = "whole int8", value = { type = "int8", range = {} } },
  { name = "min only", value = { type = "uint8", range = { min = 5 } } },
  { name = "equal bounds", value = { type = "int64", range = { min = -9223372036854775808, max = -9223372036854775808 } } },
  { name = "double from integer", value = { type = "double", fixed = 1 } },
  { name = "float from integers", value = { type = "float", range = { min = -2, max = 2 } } },
  { name = "fixed infinity", value = { type = "double", fixed = -inf } },
  { name = "flag alone", value = { type = "boolean", note = "ignored" } },
  { name = "integer start", value = { type = "datetime", start_time = -7, interval = "+5s" } },
  { name = "no start", value = { type = "datetime", interval = "-1s" } },
  { name = "offset start", value = { type = "datetime", start_time = 1970-01-01T01:00:00.5+01:00, interval = "10Ms" } },
  { name = "local start", value = { type = "datetime", start_time = 2024-01-15T12:00:00, interval = "100ns" } },
  { name = "oldest second", value = { type = "datetime", start_time = 0001-01-01T00:00:00Z, interval = "250ms" } },
  { name = "charset of one", value = { type = "string", random = { charset = "é", length = { range = { max = 3 } } } } },
  { name = "", value = { type = "string", fixed = "" }, properties = { a = { type = "int8", fixed = 1 }, b = { type = "boolean" } } },
]
)");
  ASSERT_EQ(schema.node_devices.size(), 1u);
  const MetricList& m = *schema.node_devices[0].metrics;
  ASSERT_EQ(m.size(), 15u);
  // An empty samples list is accepted here even though a string description with no samples fails
  // at every draw.
  EXPECT_EQ(kind_of<11>(m[0].value), (fj::StringSchema{fj::StringSchema::Samples{}}));
  EXPECT_EQ(kind_of<1>(m[1].value), (fj::NumberSchema<std::int8_t>{fj::NumberRangeSchema<std::int8_t>{}}));
  // A range with only min keeps max as nullopt.
  EXPECT_EQ(kind_of<5>(m[2].value), (fj::NumberSchema<std::uint8_t>{fj::NumberRangeSchema<std::uint8_t>{5, std::nullopt}}));
  // Equal bounds pass because only a min above the max is rejected.
  EXPECT_EQ(kind_of<4>(m[3].value),
            (fj::NumberSchema<std::int64_t>{fj::NumberRangeSchema<std::int64_t>{INT64_MIN, INT64_MIN}}));
  // An integer is accepted for a double, while a float given for an integer type is rejected.
  EXPECT_EQ(kind_of<10>(m[4].value), fixed<double>(1.0));
  EXPECT_EQ(kind_of<9>(m[5].value), (fj::NumberSchema<float>{fj::NumberRangeSchema<float>{-2.0f, 2.0f}}));
  // A fixed infinity loads: the finiteness check applies only to the width of a range.
  EXPECT_EQ(kind_of<10>(m[6].value), fixed<double>(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(kind_of<0>(m[7].value), fj::BoolSchema{});
  // "+5s" parses as Seconds with step 5, and the integer start -7 is kept as it is.
  EXPECT_EQ(kind_of<12>(m[8].value), fj::TimestampSchema(fj::TimestampValue(std::int64_t{-7}), {Unit::Seconds, 5}));
  EXPECT_EQ(kind_of<12>(m[9].value), fj::TimestampSchema(std::nullopt, {Unit::Seconds, -1}));
  // "+01:00" becomes an offset of 60 minutes, ".5" becomes 500000000 nanoseconds, and "10Ms" gives
  // Microseconds.
  EXPECT_EQ(kind_of<12>(m[10].value),
            fj::TimestampSchema(fj::DateTimeValue{fj::DateTimeValue::Date{1970, 1, 1},
                                                  fj::DateTimeValue::Time{1, 0, 0, 500'000'000}, 60},
                                {Unit::Microseconds, 10}));
  // A local date-time has no offset, so the offset stays nullopt.
  EXPECT_EQ(kind_of<12>(m[11].value),
            fj::TimestampSchema(fj::DateTimeValue{fj::DateTimeValue::Date{2024, 1, 15},
                                                  fj::DateTimeValue::Time{12, 0, 0, 0}, std::nullopt},
                                {Unit::Nanoseconds, 100}));
  // A start in year 1 loads with a millisecond unit, so the nanosecond range check seen in the
  // rejection cases is not applied here.
  EXPECT_EQ(kind_of<12>(m[12].value).interval, (fj::TimestampInterval{Unit::Milliseconds, 250}));
  EXPECT_EQ(kind_of<11>(m[13].value),
            (fj::StringSchema{fj::StringSchema::Random{"é", {fj::NumberRangeSchema<std::uint64_t>{std::nullopt, 3}}}}));
  EXPECT_EQ(m[14].name, "");
  ASSERT_TRUE(m[14].properties.has_value());
  EXPECT_EQ(m[14].properties->size(), 2u);
  // Properties are looked up by key, and each holds a full value description.
  EXPECT_EQ(kind_of<1>(m[14].properties->at("a")), fixed<std::int8_t>(1));
  EXPECT_EQ(kind_of<0>(m[14].properties->at("b")), fj::BoolSchema{});
}

TEST(SchemaLoader, LoadsAnEntryWithNoMetricsAndIgnoresUnrelatedRootKeys) {
  // An unrelated root table and an empty metrics array are both accepted.
  Schema schema = load(std::string(head) + "metrics = []\n[other]\nkey = 1\n");
  ASSERT_EQ(schema.node_devices.size(), 1u);
  ASSERT_TRUE(schema.node_devices[0].metrics);
  EXPECT_TRUE(schema.node_devices[0].metrics->empty());
  // An empty group id, an interval of "0" and no entries still load.
  Schema none = load("group_id = \"\"\ntimestamp = { interval = \"0\" }\nnode_devices = []\n");
  EXPECT_EQ(none.group_id, "");
  EXPECT_TRUE(none.node_devices.empty());
}

// ---- files ----

class SchemaFile : public ::testing::Test {
 protected:
  // Writes into this test's temporary directory and returns the file's path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) {
    return dir_.write(name, bytes);
  }

  // Each test creates its own directory with this name prefix.
  test_support::TempDir dir_{"schema-loader"};
};

// The same sentinel pattern as toml_error, but only ReadFile errors pass through, in their
// one-line form.
std::string read_error(const std::filesystem::path& path) {
  auto schema = Schema::from_file(path);
  if (schema.has_value()) return "<loaded>";
  if (schema.error().kind() != Error::Kind::ReadFile) return "<not a ReadFile error: " + schema.error().to_error().to_line() + ">";
  return schema.error().to_error().to_line();
}

TEST_F(SchemaFile, ReportsWhatTheSystemSaysWhenTheFileCannotBeRead) {
  // The OS error text and code are quoted as given; 2 and 21 are the Linux values for a missing
  // file and a directory.
  EXPECT_EQ(read_error(dir_.file("absent.toml")), "read schema file error: No such file or directory (os error 2)");
  EXPECT_EQ(read_error(dir_.path()), "read schema file error: Is a directory (os error 21)");
}

// Each text is rejected as a ReadFile error with one fixed message, even where the bad bytes sit
// inside a comment, so decoding happens before the TOML reader sees any text.
TEST_F(SchemaFile, RejectsInvalidUtf8BeforeParsing) {
  const std::string invalid = "read schema file error: stream did not contain valid UTF-8";
  // A stray continuation byte, an overlong slash, a surrogate, a sequence cut by the end.
  for (std::string_view bytes : {std::string_view("group_id = \"\x80\"\n"), std::string_view("# \xC0\xAF\n"),
                                 std::string_view("# \xED\xA0\x80\n"), std::string_view("# \xE2\x82")}) {
    // PrintToString escapes the raw bytes so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(read_error(write("bad.toml", bytes)), invalid);
  }
}

TEST_F(SchemaFile, LoadsAFileAndReportsItsFaultsLikeText) {
  // Non-ASCII text that is valid UTF-8 reads and loads unchanged.
  auto good = Schema::from_file(write("good.toml", with_value("{ type = \"string\", fixed = \"ünï\" }")));
  ASSERT_TRUE(good.has_value()) << good.error().to_error().report();
  EXPECT_EQ(kind_of<11>(value_of(*good, 0, 0)), (fj::StringSchema{fj::StringSchema::Fixed{"ünï"}}));

  // An empty file reads without error and then fails as TOML, like empty text.
  auto empty = Schema::from_file(write("empty.toml", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Error::Kind::ParseToml);
  // report() puts the outer message first, then "Caused by:", then the cause indented by four
  // spaces on every line.
  EXPECT_EQ(empty.error().to_error().report(),
            "parse toml error\n\nCaused by:\n"
            "    TOML parse error at line 1, column 1\n"
            "      |\n"
            "    1 | \n"
            "      | ^\n"
            "    missing field `group_id`");
}

}  // namespace
}  // namespace radaz_ivozo::fake_spb
