// Prints a schema of N edge nodes, each with D devices, every node and device with M metrics
// whose value descriptions cycle through all fourteen value kinds.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "schema_generator/group_schema.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Prints a generated redodod schema on standard output"};
  radaz_ivozo::schema_generator::GroupShape shape;
  shape.group = "load";
  shape.node_prefix = "node";
  shape.device_prefix = "dev";
  int metrics = 10;
  app.add_option("--nodes", shape.nodes)->check(CLI::NonNegativeNumber);
  app.add_option("--devices", shape.devices)->check(CLI::NonNegativeNumber);
  app.add_option("--metrics", metrics)->check(CLI::NonNegativeNumber);
  app.add_option("--group", shape.group);
  CLI11_PARSE(app, argc, argv);

  shape.node_metrics = shape.device_metrics = radaz_ivozo::schema_generator::every_kind_metrics(metrics);
  radaz_ivozo::schema_generator::write_group_schema(
      shape, [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  return 0;
}
