// Prints a schema of N edge nodes, each with D devices, every node and device with M metrics
// whose value descriptions cycle through all fourteen value kinds. Used by the load
// benchmark to describe groups of any size.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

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
constexpr int kKinds = sizeof kValues / sizeof kValues[0];

void print_metrics(std::string& out, int count) {
  out += "metrics = [\n";
  for (int i = 0; i < count; ++i) {
    out += "  { name = \"m" + std::to_string(i) + "\", value = ";
    out += kValues[i % kKinds];
    if (i % 7 == 3) out += R"(, metadata = { content_type = { fixed = "text/plain" }, size = { range = { min = 1, max = 10 } } })";
    if (i % 5 == 2) out += R"(, properties = { engUnit = { type = "string", fixed = "degC" } })";
    if (i % 9 == 4) out += ", is_historical = {}";
    out += " },\n";
  }
  out += "]\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints a generated redodod schema on standard output"};
  int nodes = 1;
  int devices = 0;
  int metrics = 10;
  std::string group = "load";
  app.add_option("--nodes", nodes)->check(CLI::NonNegativeNumber);
  app.add_option("--devices", devices)->check(CLI::NonNegativeNumber);
  app.add_option("--metrics", metrics)->check(CLI::NonNegativeNumber);
  app.add_option("--group", group);
  CLI11_PARSE(app, argc, argv);

  std::string out;
  out += "group_id = \"" + group + "\"\n";
  out += "timestamp = { interval = \"1\" }\n\n";
  for (int n = 0; n < nodes; ++n) {
    out += "[[node_devices]]\nnode = \"node" + std::to_string(n) + "\"\n";
    print_metrics(out, metrics);
    for (int d = 0; d < devices; ++d) {
      out += "[[node_devices]]\nnode = \"node" + std::to_string(n) + "\"\ndevice = \"dev" + std::to_string(d) + "\"\n";
      print_metrics(out, metrics);
    }
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
