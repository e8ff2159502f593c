// The report page's parts: the bounded timeline, the file that appears whole, and the page
// itself (what it draws matches what it was given, and no input can break out of it).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_report/document.hpp"
#include "run_report/pending_file.hpp"
#include "run_report/timeline.hpp"
#include "support/temp_dir.hpp"

namespace radaz_ivozo::run_report {
namespace {

namespace fs = std::filesystem;

// Column 0 counts 10 a tick (a running total), column 1 is the tick's parity (a level).
std::array<double, 2> values_at(std::uint64_t tick) { return {double(tick) * 10, double(tick % 2)}; }

// Built with 64 as its second argument; after 1,000,003 ticks the checks require 33 to 65 rows,
// one more than 64 for the closing sample, so thinning must keep half the rows and never fewer.
TEST(TimelineTest, ALongRunKeepsABoundedEvenlySpacedSampleAndExactTotals) {
  Timeline timeline(2, 64);
  const std::uint64_t ticks = 1'000'003;
  for (std::uint64_t tick = 0; tick < ticks; ++tick) timeline.sample(tick, double(tick) / 2, values_at(tick));
  timeline.close(double(ticks) / 2, values_at(ticks));

  ASSERT_LE(timeline.size(), 65u);
  ASSERT_GE(timeline.size(), 33u) << "thinning keeps half, not less";
  EXPECT_EQ(timeline.seconds(0), 0.0) << "the start stays";
  const double spacing = timeline.seconds(1) - timeline.seconds(0);
  // Kept rows are step() ticks apart and a tick is half a second, so a step of 32,768 ticks gives
  // 16,384 s between rows.
  EXPECT_EQ(spacing, double(timeline.step()) / 2);
  for (std::size_t row = 1; row + 1 < timeline.size(); ++row) {
    EXPECT_EQ(timeline.seconds(row) - timeline.seconds(row - 1), spacing) << row;
    // Column 0 is tick × 10 and the time is tick / 2, so a kept row holds 20 × its seconds: the
    // row at 16,384 s, tick 32,768, holds 327,680, the sample's own value and not an average.
    EXPECT_EQ(timeline.value(row, 0), timeline.seconds(row) * 20) << "a running total is its value at that tick";
  }
  // The last row is the closing sample, values_at(1,000,003): 10,000,030 at 500,001.5 s.
  EXPECT_EQ(timeline.value(timeline.size() - 1, 0), double(ticks) * 10);
  EXPECT_EQ(timeline.seconds(timeline.size() - 1), double(ticks) / 2);

  timeline.sample(ticks + 1, 1e9, values_at(0));
  EXPECT_EQ(timeline.seconds(timeline.size() - 1), double(ticks) / 2) << "nothing after the closing sample";
}

// The closing time 0.5 equals tick 1's, so the close overwrites that row instead of adding one:
// two rows, and column 0 becomes values_at(2)'s 20 instead of 10.
TEST(TimelineTest, AClosingSampleOnTheLastTicksTimeReplacesIt) {
  Timeline timeline(2, 8);
  timeline.sample(0, 0, values_at(0));
  timeline.sample(1, 0.5, values_at(1));
  timeline.close(0.5, values_at(2));
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline.value(1, 0), 20) << "a span of no time would make an infinite rate";
}

TEST(PendingFileTest, TheTargetAppearsOnlyWhenCommittedAndWhole) {
  test_support::TempDir dir;
  const std::string target = dir.write("report.html", "old");
  {
    auto file = PendingFile::create(target);
    ASSERT_TRUE(file) << file.error();
    // Before commit the target still holds its old text, so nothing is written in place.
    EXPECT_EQ((std::stringstream() << std::ifstream(target).rdbuf()).str(), "old");
    ASSERT_TRUE(file->commit("new page"));
    EXPECT_FALSE(file->commit("again"));
  }
  EXPECT_EQ((std::stringstream() << std::ifstream(target).rdbuf()).str(), "new page");
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; with a umask of
  // 022 the file must be 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "an ordinary file, not mkstemp's private one";

  { auto abandoned = PendingFile::create(dir.file("never.html")); }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"report.html"}) << "no hidden file left behind";
}

TEST(PendingFileTest, PathsThatCannotBecomeAFileAreRefusedAtOnce) {
  test_support::TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing/report.html"), "cannot create a file in " + dir.file("missing") + ": No such file or directory"},
      {dir.path(), "the path names a folder"},
      {dir.path() + "/", "the path names a folder"},
      {"", "an empty path"},
  };
  // Every bad path fails in create itself, with its own text; a trailing slash names a folder just
  // as the bare path does.
  for (const auto& c : cases) {
    auto file = PendingFile::create(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error(), c.error);
  }
}

// The JSON block of a page.
std::string data_block(const std::string& page) {
  // The data sits in a typed JSON script element that ends at the next </script>; an empty result
  // means the element is missing.
  const std::string open = "<script type=\"application/json\" id=\"run-data\">";
  const std::size_t from = page.find(open);
  if (from == std::string::npos) return "";
  const std::size_t to = page.find("</script>", from);
  return page.substr(from + open.size(), to - from - open.size());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search restarts one character after each match, so overlapping occurrences are each
  // counted.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DocumentTest, RatesDrawnIntegrateToTheTotalsAndNothingIsFetched) {
  Timeline timeline(2, 720);
  // Uneven rates: 10 a second, then 30 a second from 5 s on.
  for (std::uint64_t tick = 0; tick <= 20; ++tick) {
    const double t = double(tick) / 2;
    // Column 0 is a running count: t × 10 up to 5 s (50 at 5 s), then 50 plus 30 a second; column
    // 1 stays at 3.
    const std::array<double, 2> v{t <= 5 ? t * 10 : 50 + (t - 5) * 30, 3};
    timeline.sample(tick, t, v);
  }
  // The close at 10.25 s adds 0.25 s at 30 a second, 207.5 in all, and the level drops to 2.
  const std::array<double, 2> last{50 + 5.25 * 30, 2};
  timeline.close(10.25, last);
  Document d;
  d.title = "test run";
  d.seconds = 10.25;
  d.columns = {"messages", "nodes"};
  d.timeline = &timeline;
  d.charts = {{"Messages", "msg/s", Plot::PerSecond, {{"messages", 0}}}, {"Nodes", "nodes", Plot::Value, {{"nodes", 1}}}};
  d.markers = {{3.5, "broker restarted"}};
  const std::string page = render_html(d);

  const std::string data = data_block(page);
  ASSERT_FALSE(data.empty());
  // Per-second points are [from, to, rate]: their area is the count.
  std::regex triple(R"(\[([0-9.e+-]+),([0-9.e+-]+),([0-9.e+-]+)\])");
  double area = 0;
  int steps = 0;
  // Each match is one step of the per-second curve; rate × (to − from) summed over the steps must
  // give back the closing total of 207.5.
  for (auto it = std::sregex_iterator(data.begin(), data.end(), triple); it != std::sregex_iterator(); ++it, ++steps) {
    area += std::stod((*it)[3]) * (std::stod((*it)[2]) - std::stod((*it)[1]));
  }
  // 21 steps: 20 between the 21 ticks from 0 to 10 s, and one from 10 s to the close at 10.25 s.
  EXPECT_EQ(steps, 21);
  EXPECT_NEAR(area, 50 + 5.25 * 30, 1e-6);
  // Value charts draw [seconds, value] pairs, from [0,3] at the first tick to the closing
  // [10.25,2].
  EXPECT_NE(data.find(R"("points":[[0,3],)"), std::string::npos) << data;
  EXPECT_NE(data.find(R"([10.25,2]]})"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("markers":[{"seconds":3.5,"label":"broker restarted"}])"), std::string::npos);
  // One polyline per series, a marker line on each chart.
  EXPECT_EQ(occurrences(page, "<polyline"), 2u);
  // The one marker at 3.5 s is drawn on each of the two charts.
  EXPECT_EQ(occurrences(page, "class=\"marker\""), 2u);
  EXPECT_EQ(page.find("http"), std::string::npos) << "the page refers to nothing outside itself";
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "and runs nothing";
}

TEST(DocumentTest, NoTextCanBreakOutOfThePageOrItsData) {
  Document d;
  d.title = "<b>title</b>";
  d.command_line = {"redodod", "</script><script>alert(1)</script>", "<!--", "bad\xff\xfe utf-8", "quote\"back\\slash"};
  d.tables = {{"t</h2>", {"a&b"}, {{"<td>"}}}};
  d.markers = {{1, "</title></line><script>x</script>"}};
  const std::string page = render_html(d);
  const std::string data = data_block(page);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The data holds no '<' at all, so no text in it can close its script element early.
  EXPECT_EQ(data.find('<'), std::string::npos) << data;
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("\xff"), std::string::npos) << "invalid UTF-8 is replaced";
  EXPECT_NE(data.find(R"("quote\"back\\slash")"), std::string::npos) << data;
  // Each of the two invalid bytes becomes one U+FFFD, encoded EF BF BD.
  EXPECT_NE(data.find("\"bad\xEF\xBF\xBD\xEF\xBF\xBD utf-8\""), std::string::npos) << data;
  // Table cells are HTML-escaped, so a cell holding "<td>" shows as text.
  EXPECT_NE(page.find("<td>&lt;td&gt;</td>"), std::string::npos);
}

TEST(DocumentTest, APageOfDaysOfSamplesStaysUnderAMegabyte) {
  constexpr std::size_t kColumns = 16;
  // No second argument, so the default row bound applies.
  Timeline timeline(kColumns);
  std::array<double, kColumns> v{};
  // 3 × 24 × 3600 × 2 = 518,400 ticks.
  const std::uint64_t ticks = 3 * 24 * 3600 * 2;  // three days at two samples a second
  for (std::uint64_t tick = 0; tick < ticks; ++tick) {
    // Increments vary with tick % 97, so the rates are not constant, and the totals grow past
    // 6e11: long numbers, which weigh the most on page size.
    for (std::size_t c = 0; c < kColumns; ++c) v[c] += 1'234'567.0 + double(tick % 97) * 1000 + double(c);
    timeline.sample(tick, double(tick) / 2, v);
  }
  timeline.close(double(ticks) / 2, v);
  Document d;
  d.seconds = double(ticks) / 2;
  d.timeline = &timeline;
  for (std::size_t c = 0; c < kColumns; ++c) d.columns.push_back("column " + std::to_string(c));
  for (std::size_t chart = 0; chart < 4; ++chart) {
    Chart c{"chart", "n/s", Plot::PerSecond, {}};
    for (std::size_t s = 0; s < 4; ++s) c.series.push_back({"s", chart * 4 + s});
    d.charts.push_back(c);
  }
  const std::string page = render_html(d);
  EXPECT_LT(page.size(), 1'000'000u);
  EXPECT_GT(timeline.size(), 300u) << "still a detailed curve";
}

}  // namespace
}  // namespace radaz_ivozo::run_report
