// bench_schema_load FILE [--toml-only]: the wall time of Schema::from_file on FILE, the number
// of entries and metrics read, and the resident memory of the process once the load is done
// (current and peak). --toml-only instead times the TOML reader alone on the whole text,
// which shows how the load time splits between reading TOML and mapping it to records.
// Run it under /usr/bin/time -f "%e s %M KB" for the figures of the whole process.

#include <toml++/toml.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fake_spb/schema.hpp"

namespace {

std::string status_line(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return line;
  }
  return std::string(key) + " ?";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [--toml-only]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  if (argc > 2 && std::string_view(argv[2]) == "--toml-only") {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const double read = seconds_since(start);
    const auto parse_start = std::chrono::steady_clock::now();
    toml::table root = toml::parse(std::string_view(text), std::string_view(argv[1]));
    std::printf("read %.3f s, toml parse %.3f s, %zu root keys\n", read, seconds_since(parse_start), root.size());
  } else {
    auto schema = radaz_ivozo::fake_spb::Schema::from_file(argv[1]);
    if (!schema) {
      std::fprintf(stderr, "load failed: %s\n", schema.error().to_error().report().c_str());
      return 1;
    }
    std::size_t metrics = 0;
    for (const auto& entry : schema->node_devices) metrics += entry.metrics->size();
    std::printf("load %.3f s, %zu entries, %zu metrics\n", seconds_since(start), schema->node_devices.size(), metrics);
  }
  std::printf("%s\n%s\n", status_line("VmRSS").c_str(), status_line("VmHWM").c_str());
  return 0;
}
