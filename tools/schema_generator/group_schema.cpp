/*
 * Generates schema text by plain string building. kValues holds one value description per kind,
 * and every_kind_metrics cycles through them. write_group_schema writes a header and then, for
 * each node, a table for the node followed by one table per device, handing text to the sink in
 * pieces. group_schema gathers those pieces into one string.
 */
#include "schema_generator/group_schema.hpp"

namespace radaz_ivozo::schema_generator {

namespace {

// One value description per kind, in the order of the `type` names.
const char* const kValues[] = {
    R"({ type = "boolean" })",
    R"({ type = "int8", range = { min = -100, max = 100 } })",
    R"({ type = "int16", range = {} })",
    R"({ type = "int32", fixed = 42 })",
    R"({ type = "int64", range = { min = -1000000, max = 1000000 } })",
    R"({ type = "uint8", range = { max = 200 } })",
    R"({ type = "uint16", range = { min = 10, max = 60000 } })",
    R"({ type = "uint32", range = { min = 0, max = 4000000000 } })",
    R"({ type = "uint64", range = { min = 0, max = 500 } })",
    R"({ type = "float", range = { min = 20.0, max = 80.0 } })",
    R"({ type = "double", range = { min = 0.0, max = 1.0 } })",
    R"({ type = "string", samples = ["on", "off", "fault"] })",
    R"({ type = "datetime", start_time = 2024-01-01T00:00:00Z, interval = "1s" })",
    R"({ type = "option", value = { type = "int32", range = { min = 0, max = 9 } } })",
};
// kKinds counts the entries of kValues (fourteen) and is the modulus for cycling through them.
constexpr int kKinds = sizeof kValues / sizeof kValues[0];

// Each entry becomes an indented line with a trailing comma; an empty list still yields "metrics =
// [" and "]".
void append_metrics(std::string& out, const std::vector<std::string>& entries) {
  out += "metrics = [\n";
  for (const std::string& entry : entries) {
    out += "  ";
    out += entry;
    out += ",\n";
  }
  out += "]\n\n";
}

}  // namespace

// The name is placed in quotes as given and the value is inserted unquoted. For example, ("t", "{
// type = \"boolean\" }") gives { name = "t", value = { type = "boolean" } }.
std::string metric(std::string_view name, std::string_view value) {
  std::string entry = "{ name = \"";
  entry += name;
  entry += "\", value = ";
  entry += value;
  entry += " }";
  return entry;
}

std::vector<std::string> metrics(int count, std::string_view value, std::string_view prefix) {
  std::vector<std::string> entries;
  // A count of zero or less yields an empty list.
  for (int i = 0; i < count; ++i) entries.push_back(metric(std::string(prefix) + std::to_string(i), value));
  return entries;
}

std::vector<std::string> every_kind_metrics(int count) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) {
    // The kind is chosen as i % kKinds, so i = 15 picks kValues[1], the int8 range.
    std::string entry = "{ name = \"m" + std::to_string(i) + "\", value = " + kValues[i % kKinds];
    // Extras go by residue. Metadata lands on i = 3, 10, 17, properties on i = 2, 7, 12, and
    // is_historical on i = 4, 13. So i = 3 is the fixed int32 with metadata.
    if (i % 7 == 3) entry += R"(, metadata = { content_type = { fixed = "text/plain" }, size = { range = { min = 1, max = 10 } } })";
    if (i % 5 == 2) entry += R"(, properties = { engUnit = { type = "string", fixed = "degC" } })";
    if (i % 9 == 4) entry += ", is_historical = {}";
    entry += " }";
    entries.push_back(std::move(entry));
  }
  return entries;
}

void write_group_schema(const GroupShape& shape, const std::function<void(std::string_view)>& sink) {
  std::string out = "group_id = \"" + shape.group + "\"\ntimestamp = { interval = \"" + shape.interval + "\" }\n\n";
  // Nodes run from first_node to first_node + nodes - 1; with nodes = 0 only the header is
  // written.
  for (int n = shape.first_node; n < shape.first_node + shape.nodes; ++n) {
    const std::string node = "node = \"" + shape.node_prefix + std::to_string(n) + "\"\n";
    out += "[[node_devices]]\n" + node;
    append_metrics(out, shape.node_metrics);
    for (int d = 0; d < shape.devices; ++d) {
      // Each device table repeats the node line, so every device table names its node.
      out += "[[node_devices]]\n" + node + "device = \"" + shape.device_prefix + std::to_string(d) + "\"\n";
      append_metrics(out, shape.device_metrics);
    }
    // The size check runs only after a whole node, so a node's tables never straddle two pieces,
    // and a piece can exceed 1 MiB by up to one node's text.
    if (out.size() > (1 << 20)) {
      sink(out);
      out.clear();
    }
  }
  // This final call always happens and may pass an empty string when the last node was just
  // flushed.
  sink(out);
}

std::string group_schema(const GroupShape& shape) {
  std::string text;
  write_group_schema(shape, [&](std::string_view piece) { text += piece; });
  return text;
}

}  // namespace radaz_ivozo::schema_generator
