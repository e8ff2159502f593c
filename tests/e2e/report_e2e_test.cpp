// The run report against a real broker: what the page holds matches the summary line, a real
// browser renders it without complaint, and a run that fails still leaves its page.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/program.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSchema = R"(group_id = "G"
[timestamp]
interval = "1"
[[node_devices]]
node = "N0"
[[node_devices.metrics]]
name = "m"
value = { type = "int32", fixed = 7 }
[[node_devices]]
node = "N0"
device = "D0"
[[node_devices.metrics]]
name = "a"
value = { type = "double", fixed = 1.5 }
[[node_devices.metrics]]
name = "b"
value = { type = "string", fixed = "text" }
[[node_devices]]
node = "N1"
[[node_devices.metrics]]
name = "m"
value = { type = "int32", fixed = 7 }
)";

std::string read(const std::string& path) {
  std::ifstream in(path);
  return (std::stringstream() << in.rdbuf()).str();
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Lines of standard error that start with `prefix`.
std::size_t count_err(const ChildProcess& program, const std::string& prefix) {
  std::size_t n = 0;
  std::istringstream err(program.err());
  for (std::string line; std::getline(err, line);) n += line.starts_with(prefix);
  return n;
}

class ReportE2e : public ProgramTest {
 protected:
  std::unique_ptr<ChildProcess> run(std::uint16_t port, std::vector<std::string> options) {
    options.push_back(dir_.write("s.toml", kSchema));
    return start_program(against(port, "100ms", std::move(options)));
  }
};

TEST_F(ReportE2e, ABrowserRendersThePageAndItsChartsHoldTheSummarysFigures) {
  MosquittoBroker broker;
  const std::string page = dir_.file("run.html");
  auto program = run(broker.port(), {"--report", page, "--stats", "250ms"});
  ASSERT_TRUE(program->wait_for_line("subscribe success: spBv1.0/G/NCMD/N1, qos: 0", 1, 10s)) << program->out();
  // A few samples of the report's own (two a second) with data flowing.
  ASSERT_TRUE(eventually([&] { return count_err(*program, "stats ") >= 8; }, 20s)) << program->err();
  program->send_signal(SIGINT);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();

  std::string summary;
  std::istringstream err(program->err());
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("stats total ")) summary = line;
  }
  ASSERT_FALSE(summary.empty()) << program->err();
  EXPECT_EQ(files_in(dir_.path()), (std::vector<std::string>{"run.html", "s.toml"}));
  const std::string html = read(page);
  EXPECT_NE(html.find("ended normally"), std::string::npos);
  EXPECT_NE(html.find("<td>G</td>"), std::string::npos) << "the schema's group in its table";

  auto check = test_support::run({"/usr/bin/python3", REDODOD_SOURCE_DIR "/tests/run_report/check_page.py", page, summary}, 100s);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The page is written however the run ends; without --report nothing is.
TEST_F(ReportE2e, ARunThatFailsStillLeavesItsPage) {
  MosquittoBroker broker;
  const std::string page = dir_.file("failed.html");
  // The endpoint's port is taken by the broker: the run ends with an error after the schema.
  auto program = run(broker.port(), {"--report", page, "--metrics-listen", "127.0.0.1:" + std::to_string(broker.port())});
  ASSERT_EQ(program->wait_exit(), 1);
  EXPECT_NE(program->err().find("Error: metrics endpoint error"), std::string::npos) << program->err();
  const std::string html = read(page);
  EXPECT_NE(html.find("ended with an error: metrics endpoint error"), std::string::npos) << html.substr(0, 2000);
  EXPECT_NE(html.find("<td>edge nodes</td><td>2</td>"), std::string::npos) << "the schema was read before the failure";
  EXPECT_EQ(files_in(dir_.path()), (std::vector<std::string>{"failed.html", "s.toml"}));
}

}  // namespace
}  // namespace radaz_ivozo::test_support
