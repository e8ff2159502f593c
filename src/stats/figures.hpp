#pragma once

// The text of the figures: the line printed every stats interval and the summary at exit.
// Pure: the caller takes the samples, this only writes them down.

#include <chrono>
#include <cstdint>
#include <string>

#include "stats/counters.hpp"

namespace radaz_ivozo::stats {

// 1234567 -> "1,234,567"
std::string grouped(std::uint64_t n);
// Per-second figures: whole numbers from 100 on ("22,014"), one decimal below ("0.4").
std::string rate(double per_second);
// Decimal units, one decimal: "950 B", "8.6 kB", "8.6 MB", "2.6 GB".
std::string byte_size(double bytes);
// Whole mebibytes: "231 MiB".
std::string mebibytes(std::uint64_t bytes);
// Hours (at least two digits), minutes and seconds: "00:01:05", "125:00:00".
std::string clock(std::chrono::seconds elapsed);

// "stats 00:01:05 nodes 9,998/10,000 connected, 2 down | 22,014 msg/s, 242,154 metrics/s,
// 8.6 MB/s | births 110,000, rebirths 12, reconnects 3 | queue full 0, send errors 0 | rss
// 231 MiB": rates over the `seconds` between `before` and `now`, counts since the start.
// Incoming messages skipped for their size follow the send errors (", skipped 3") once
// there is one.
std::string interval_line(const Totals& now, const Totals& before, double seconds, std::chrono::seconds elapsed,
                          std::uint64_t rss_bytes);

// "stats total 00:05:00 nodes 10,000, 9,998 connected at the end | 6,604,200 msg, 72,646,200
// metrics, 2.6 GB | average 22,014 msg/s, 242,154 metrics/s, 8.6 MB/s | births 110,000,
// rebirths 12, reconnects 3 | queue full 0, send errors 0 | peak rss 240 MiB"
std::string summary_line(const Totals& end, double seconds, std::uint64_t peak_rss_bytes);

}  // namespace radaz_ivozo::stats
