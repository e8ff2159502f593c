/*
 * Tests the number formatting used in stats lines and the process-wide counters. Fixed totals are
 * turned into an interval line and a summary line, and several threads counting at once must add
 * up exactly.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stats/counters.hpp"
#include "stats/figures.hpp"

namespace radaz_ivozo::stats {
namespace {

// Byte sizes use decimal units of 1000. rate keeps one decimal below 100 and rounds to whole
// numbers from there on, so 99.96 becomes 100. clock() hours do not wrap: 450000 s is 125 h.
TEST(FiguresTest, NumbersAsTheLinesShowThem) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(242154), "242,154");
  EXPECT_EQ(grouped(18446744073709551615ull), "18,446,744,073,709,551,615");
  EXPECT_EQ(rate(0), "0");
  EXPECT_EQ(rate(0.44), "0.4");
  EXPECT_EQ(rate(99.94), "99.9");
  EXPECT_EQ(rate(99.96), "100");
  EXPECT_EQ(rate(22014.4), "22,014");
  EXPECT_EQ(byte_size(0), "0 B");
  EXPECT_EQ(byte_size(999), "999 B");
  EXPECT_EQ(byte_size(1000), "1.0 kB");
  EXPECT_EQ(byte_size(8.6e6), "8.6 MB");
  EXPECT_EQ(byte_size(999.96e6), "1.0 GB");
  EXPECT_EQ(mebibytes(231u << 20), "231 MiB");
  EXPECT_EQ(clock(std::chrono::seconds(65)), "00:01:05");
  EXPECT_EQ(clock(std::chrono::seconds(450000)), "125:00:00");
}

// Over 10 s, the 20,000 + 200,140 new messages in slots 2 and 3 give 22,014 msg/s, and 2,421,540
// metrics give 242,154/s. Births are the running total of slots 0 and 1, 110,000. 10,003 connects
// less 5 disconnects leave 9,998 connected, and 3 connects were not first ones. Over 300 s all
// four slots sum to 330,140, or 1,100 msg/s.
TEST(FiguresTest, IntervalLineAndSummary) {
  Totals before;
  before.messages = {10'000, 100'000, 0, 0};
  Totals now = before;
  now.messages[2] = 20'000;
  now.messages[3] = 200'140;
  now.metrics = 2'421'540;
  now.bytes = 86'000'000;
  now.connects = 10'003;
  now.first_connects = 10'000;
  now.disconnects = 5;
  now.rebirths = 12;
  now.nodes = 10'000;
  EXPECT_EQ(interval_line(now, before, 10.0, std::chrono::seconds(65), 231u << 20),
            "stats 00:01:05 nodes 9,998/10,000 connected, 2 down | 22,014 msg/s, 242,154 metrics/s, 8.6 MB/s | "
            "births 110,000, rebirths 12, reconnects 3 | queue full 0, send errors 0 | rss 231 MiB");
  EXPECT_EQ(summary_line(now, 300.0, 240u << 20),
            "stats total 00:05:00 nodes 10,000, 9,998 connected at the end | 330,140 msg, 2,421,540 metrics, 86.0 MB "
            "| average 1,100 msg/s, 8,072 metrics/s, 286.7 kB/s | births 110,000, rebirths 12, reconnects 3 | "
            "queue full 0, send errors 0 | peak rss 240 MiB");
  // A line before any interval has passed divides by nothing.
  EXPECT_NE(interval_line(now, before, 0.0, std::chrono::seconds(0), 0).find("| 0 msg/s, 0 metrics/s, 0 B/s |"),
            std::string::npos);
}

// Each thread counts on its own; a reader sums them, also after the threads have ended.
TEST(CountersTest, ThreadsCountApartAndTotalsSumThem) {
  // The counters are shared by the whole process, so every check compares differences from this
  // start.
  const Totals start = totals();
  published(Message::NDATA, 5, 100);  // off: not counted
  EXPECT_EQ(totals().all_messages(), start.all_messages());
  enable();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Per thread, 5,000 NDATA with 3 metrics (slot 2, 15,000) and 5,000 DDATA with 2 (slot 3,
      // 10,000), 50 bytes each. Four threads make the 60,000, 40,000 and 2,000,000 checked below.
      for (int i = 0; i < 10'000; ++i) published(i % 2 ? Message::DDATA : Message::NDATA, i % 2 ? 2 : 3, 50);
      connected(true);
      connected(false);
      disconnected();
      rebirth();
      queue_full();
      send_error();
    });
  }
  for (auto& t : threads) t.join();
  // set_nodes sets the count rather than adding to it, so end.nodes is compared as it is.
  set_nodes(4);
  const Totals end = totals();
  EXPECT_EQ(end.messages[2] - start.messages[2], 20'000u);
  EXPECT_EQ(end.messages[3] - start.messages[3], 20'000u);
  EXPECT_EQ(end.metrics - start.metrics, 100'000u);
  EXPECT_EQ(end.metrics_by_type[2] - start.metrics_by_type[2], 60'000u);
  EXPECT_EQ(end.metrics_by_type[3] - start.metrics_by_type[3], 40'000u);
  EXPECT_EQ(end.bytes - start.bytes, 2'000'000u);
  // Per thread, two connects and one disconnect leave one connected node, and one of the two
  // connects counts as a reconnect.
  EXPECT_EQ(end.reconnects() - start.reconnects(), 4u);
  EXPECT_EQ(end.nodes_connected() - start.nodes_connected(), 4u);
  EXPECT_EQ(end.rebirths - start.rebirths, 4u);
  EXPECT_EQ(end.queue_full - start.queue_full, 4u);
  EXPECT_EQ(end.send_errors - start.send_errors, 4u);
  EXPECT_EQ(end.nodes, 4u);
}

}  // namespace
}  // namespace radaz_ivozo::stats
