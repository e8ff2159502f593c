#pragma once

// Schemas of any size written from a few numbers: the load benchmark's groups of thousands
// of nodes, gen-schema's output and the schemas of the end-to-end tests all come from here.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace radaz_ivozo::schema_generator {

struct GroupShape {
  std::string group = "G";
  std::string interval = "1";  // of the timestamps
  int nodes = 1;
  int devices = 0;  // of every node
  // Nodes are named node_prefix + first_node, + first_node + 1, ...; devices
  // device_prefix + 0, 1, ... under every node.
  std::string node_prefix = "N";
  int first_node = 0;
  std::string device_prefix = "D";
  // Metric entries (inline tables, see metric()) of every node and of every device.
  std::vector<std::string> node_metrics;
  std::vector<std::string> device_metrics;
};

// `{ name = "<name>", value = <value> }`; `value` is a value description as written in a schema.
std::string metric(std::string_view name, std::string_view value);
// `count` metrics <prefix>0, <prefix>1, ... of one value description.
std::vector<std::string> metrics(int count, std::string_view value, std::string_view prefix = "m");
// `count` metrics m0, m1, ... whose values cycle through every value kind, some with
// metadata, properties or history, so that a load touches every part of the loader.
std::vector<std::string> every_kind_metrics(int count);

// The schema in pieces of about a megabyte: a group of 18,000 nodes is hundreds of them.
void write_group_schema(const GroupShape& shape, const std::function<void(std::string_view)>& sink);
std::string group_schema(const GroupShape& shape);

}  // namespace radaz_ivozo::schema_generator
