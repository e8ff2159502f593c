/*
 * Tests TimestampSchema as a counter: each next_value call returns the start plus one more
 * interval step, and signed overflow wraps in two's complement. The start can be an integer, a
 * clock reading taken at the first call, or a date-time converted into the interval's unit. Starts
 * that cannot be used fail with invalid_timestamp on every call. It also checks start_count
 * against a named zone and the host zone, and sequences kept per record versus per caller cell.
 * Concurrent callers must draw one shared sequence with no value lost or repeated.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include "fake_json/schema.hpp"
#include "fake_json/start_instant.hpp"

namespace radaz_ivozo::fake_json {
namespace {

using Unit = TimestampInterval::Unit;
using Date = DateTimeValue::Date;
using Time = DateTimeValue::Time;

// The int64 extremes are used to show that stepping past either end wraps instead of failing.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The third field is the offset in minutes (the cases below use 60 for +01:00 and -330 for
// -05:30), so zero makes the date-time UTC.
DateTimeValue utc(Date date, Time time) { return {date, time, 0}; }

// Draws n values in order from the schema's own sequence.
std::vector<std::int64_t> take(const TimestampSchema& schema, int n) {
  std::vector<std::int64_t> values;
  for (int i = 0; i < n; ++i) {
    auto value = schema.next_value();
    EXPECT_TRUE(value.has_value()) << "call " << i;
    // A failed draw is recorded by the EXPECT above, but 0 is still pushed so the vector always
    // has n entries and callers can index it.
    values.push_back(value.value_or(0));
  }
  return values;
}

// Three calls show that the failure is lasting and not limited to the first draw.
void expect_invalid_every_call(const TimestampSchema& schema) {
  for (int i = 0; i < 3; ++i) {
    auto value = schema.next_value();
    // The message is only streamed when the assertion fails, which is exactly when value holds a
    // number to print.
    ASSERT_FALSE(value.has_value()) << "call " << i << " gave " << *value;
    EXPECT_EQ(value.error(), Error::invalid_timestamp());
  }
}

// Worked case for {-5, kMax}: -5 + kMax = kMax - 5, then kMax - 5 + kMax wraps modulo 2^64 to -7.
TEST(TimestampGeneratorTest, CountsFromAnIntegerStart) {
  struct Case {
    std::int64_t start, step;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {0, 1, {0, 1, 2}},
      {100, -10, {100, 90, 80}},
      {5, 0, {5, 5, 5}},
      {kMax - 1, 1, {kMax - 1, kMax, kMin}},  // wraps around in two's complement
      {kMin, -1, {kMin, kMax, kMax - 1}},
      {-5, kMax, {-5, kMax - 5, -7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " by " << c.step);
    const TimestampSchema schema(c.start, {Unit::None, c.step});
    EXPECT_EQ(take(schema, 3), c.expected);
  }
}

// With no start, the first call reads the system clock in milliseconds, and later calls step from
// that reading instead of reading the clock again.
TEST(TimestampGeneratorTest, AbsentStartIsTheClockOfTheFirstCall) {
  using namespace std::chrono;
  const TimestampSchema schema(std::nullopt, {Unit::None, 1000});
  const auto before = floor<milliseconds>(system_clock::now()).time_since_epoch().count();
  const std::vector<std::int64_t> values = take(schema, 3);
  const auto after = floor<milliseconds>(system_clock::now()).time_since_epoch().count();
  // The first value must lie between two clock readings floored to milliseconds, taken just before
  // and just after the draws.
  EXPECT_GE(values[0], before);
  EXPECT_LE(values[0], after);
  EXPECT_EQ(values[1], values[0] + 1000);
  EXPECT_EQ(values[2], values[0] + 2000);
}

// Every schema here must fail: a unit interval with a clock or integer start, a date-time with
// Unit::None, a date or a time alone, second 60, month 13, and 2023-02-29. The two nanosecond
// starts lie one nanosecond past each end of the int64 range, as the "last ns" and "first ns"
// cases below show.
TEST(TimestampGeneratorTest, StartsItCannotUseFailOnEveryCall) {
  const Date day{2024, 1, 1};
  const Time noon{12, 0, 0, 0};
  const TimestampSchema schemas[] = {
      {std::nullopt, {Unit::Seconds, 1}},                      // clock start, unit interval
      {std::int64_t{0}, {Unit::Milliseconds, 1}},              // integer start, unit interval
      {utc(day, noon), {Unit::None, 1}},                       // date-time without a unit
      {DateTimeValue{day, std::nullopt, std::nullopt}, {Unit::Seconds, 1}},   // date alone
      {DateTimeValue{std::nullopt, noon, std::nullopt}, {Unit::Seconds, 1}},  // time alone
      {utc(day, {23, 59, 60, 0}), {Unit::Seconds, 1}},         // leap second
      {utc({2024, 13, 1}, noon), {Unit::Seconds, 1}},          // no such month
      {utc({2023, 2, 29}, noon), {Unit::Seconds, 1}},          // no such day
      {utc({2262, 4, 11}, {23, 47, 16, 854775808}), {Unit::Nanoseconds, 1}},  // past 64 bits
      {utc({1677, 9, 21}, {0, 12, 43, 145224191}), {Unit::Nanoseconds, 1}},   // before them
  };
  for (const TimestampSchema& schema : schemas) expect_invalid_every_call(schema);
}

// A date-time start becomes a count of interval units since the epoch, rounded toward negative
// infinity. For "-05:30", local midnight is 5 h 30 min = 19800 s after UTC midnight. For "+01:00",
// 01:00 local is 00:00 UTC, which is 0.
TEST(TimestampGeneratorTest, DateTimeStartsInTheIntervalUnit) {
  struct Case {
    const char* name;
    DateTimeValue start;
    Unit unit;
    std::int64_t expected;
  };
  const Time midnight{0, 0, 0, 0};
  const Time half{0, 0, 0, 500'000'000};
  const Case cases[] = {
      {"2024 in s", utc({2024, 1, 1}, midnight), Unit::Seconds, 1704067200},
      {"2024 in ms", utc({2024, 1, 1}, midnight), Unit::Milliseconds, 1704067200000},
      {"half second in s", utc({1970, 1, 1}, half), Unit::Seconds, 0},
      {"half second in ms", utc({1970, 1, 1}, half), Unit::Milliseconds, 500},
      {"half second in Ms", utc({1970, 1, 1}, half), Unit::Microseconds, 500'000},
      {"half second in ns", utc({1970, 1, 1}, half), Unit::Nanoseconds, 500'000'000},
      {"+01:00", {Date{1970, 1, 1}, Time{1, 0, 0, 0}, 60}, Unit::Seconds, 0},
      {"-05:30", {Date{2024, 1, 1}, midnight, -330}, Unit::Seconds, 1704067200 + 19800},
      // Before 1970 the count is rounded down: half a second before the epoch is second -1.
      {"before epoch in s", utc({1969, 12, 31}, {23, 59, 59, 500'000'000}), Unit::Seconds, -1},
      {"before epoch in ms", utc({1969, 12, 31}, {23, 59, 59, 500'000'000}), Unit::Milliseconds, -500},
      {"before epoch in ns", utc({1969, 12, 31}, {23, 59, 59, 999'999'999}), Unit::Nanoseconds, -1},
      {"1900", utc({1900, 1, 1}, midnight), Unit::Seconds, -2208988800},
      {"sub-ms dropped", utc({2000, 2, 29}, {12, 0, 0, 1'999'999}), Unit::Milliseconds, 951825600001},
      {"last ns", utc({2262, 4, 11}, {23, 47, 16, 854775807}), Unit::Nanoseconds, kMax},
      {"first ns", utc({1677, 9, 21}, {0, 12, 43, 145224192}), Unit::Nanoseconds, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The step is 3, so the second value must be the expected start plus 3.
    const TimestampSchema schema(c.start, {c.unit, 3});
    const std::vector<std::int64_t> values = take(schema, 2);
    EXPECT_EQ(values[0], c.expected);
    // The addition is done in unsigned arithmetic so that kMax + 3 wraps to kMin + 2, as the
    // generator does, without signed overflow in the test itself.
    EXPECT_EQ(values[1], static_cast<std::int64_t>(static_cast<std::uint64_t>(c.expected) + 3));
  }
}

// start_count is called directly with a named zone, so the expected counts do not depend on the
// host's zone.
TEST(TimestampGeneratorTest, LocalDateTimesUseTheZone) {
  const date::time_zone* paris = nullptr;
  try {
    paris = date::locate_zone("Europe/Paris");
  } catch (const std::exception& e) {
    // Without a time zone database the named zone cannot be found, so the test is skipped rather
    // than failed.
    GTEST_SKIP() << "no time zone database: " << e.what();
  }
  auto local = [](Date d, Time t) { return DateTimeValue{d, t, std::nullopt}; };
  // Winter (UTC+1) and summer (UTC+2).
  EXPECT_EQ(start_count(local({2024, 1, 1}, {1, 0, 0, 0}), Unit::Seconds, *paris), 1704067200);
  // 02:00 in Paris in July is UTC+2, so it is midnight UTC on 2024-07-01: 1719792000.
  EXPECT_EQ(start_count(local({2024, 7, 1}, {2, 0, 0, 0}), Unit::Seconds, *paris), 1719792000);
  // 02:30 is skipped on 2024-03-31 and passed twice on 2024-10-27.
  EXPECT_FALSE(start_count(local({2024, 3, 31}, {2, 30, 0, 0}), Unit::Seconds, *paris));
  EXPECT_FALSE(start_count(local({2024, 10, 27}, {2, 30, 0, 0}), Unit::Seconds, *paris));

  // The generator reads a date-time without offset in the host's own zone.
  const DateTimeValue noon = local({2024, 7, 1}, {12, 0, 0, 0});
  // The expected count is computed with the date library's own conversion in date::current_zone().
  const auto host = date::current_zone()->to_sys(date::local_days{date::July / 1 / 2024} +
                                                 std::chrono::hours{12});
  const TimestampSchema schema(noon, {Unit::Seconds, 1});
  EXPECT_EQ(schema.next_value(), host.time_since_epoch().count());
}

// Two schemas with the same description each count on their own, and equality compares only the
// description.
TEST(TimestampGeneratorTest, RecordsHaveTheirOwnSequence) {
  const DateTimeValue start = utc({2024, 1, 1}, {0, 0, 0, 0});
  TimestampSchema a(start, {Unit::Seconds, 1});
  const TimestampSchema b(start, {Unit::Seconds, 1});
  EXPECT_EQ(take(a, 3), (std::vector<std::int64_t>{1704067200, 1704067201, 1704067202}));
  EXPECT_EQ(take(b, 1), (std::vector<std::int64_t>{1704067200}));
  EXPECT_EQ(a, b);  // same description, separate cells

  // Moving the schema carries its counter, so three draws from a leave the next value at
  // 1704067203.
  TimestampSchema moved = std::move(a);  // the cell goes along
  EXPECT_EQ(moved.next_value(), 1704067203);

  // Cells kept by the callers: one record, as many sequences as cells, the record's own apart.
  TimestampCell first, second;
  // Each TimestampCell starts again at the start value and advances only when it is passed in. The
  // record's own sequence and other cells are left alone: the record goes on from 1704067204.
  EXPECT_EQ(moved.next_value(first), 1704067200);
  EXPECT_EQ(moved.next_value(first), 1704067201);
  EXPECT_EQ(moved.next_value(second), 1704067200);
  EXPECT_EQ(moved.next_value(), 1704067204);
  EXPECT_EQ(moved.next_value(first), 1704067202);
  // A start that cannot be stepped fails on a caller's cell as on the record's.
  const TimestampSchema counted(std::int64_t{0}, {Unit::Seconds, 1});
  TimestampCell cell;
  // An integer start with a unit interval is rejected on the caller-cell path too.
  EXPECT_EQ(counted.next_value(cell), std::unexpected(Error::invalid_timestamp()));
}

// Covers an integer start, a clock start, and a date-time start with a negative step. That is 8
// threads times 20000 calls on one schema each.
TEST(TimestampGeneratorTest, ConcurrentCallersShareOneSequence) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  for (const TimestampSchema& schema :
       {TimestampSchema(std::int64_t{7}, {Unit::None, 3}),
        TimestampSchema(std::nullopt, {Unit::None, 1000}),
        TimestampSchema(utc({2024, 1, 1}, {0, 0, 0, 0}), {Unit::Milliseconds, -1})}) {
    std::vector<std::vector<std::int64_t>> results(kThreads);
    // The latch releases all threads together, so their first calls race, including the one that
    // reads the clock for the absent start.
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        results[t].reserve(kCalls);
        go.arrive_and_wait();  // every thread makes a first call at once
        // A failed draw would become 0 and break the contiguous sequence checked below.
        for (int i = 0; i < kCalls; ++i) results[t].push_back(schema.next_value().value_or(0));
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::int64_t> all;
    for (const auto& r : results) all.insert(all.end(), r.begin(), r.end());
    const std::int64_t step = schema.interval.count;
    // Sorting in the step's direction must give exactly first, first + step, first + 2*step and so
    // on. Any lost, repeated or skipped draw would break that.
    std::ranges::sort(all, [step](auto x, auto y) { return step > 0 ? x < y : x > y; });
    const std::int64_t first = all.front();
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i], first + static_cast<std::int64_t>(i) * step) << "value " << i;
    }
    // Each thread sees its own values rising (or falling) in step order.
    for (const auto& r : results) {
      // Draws made by one thread must come out in step order, since each call advances the shared
      // counter.
      ASSERT_TRUE(std::ranges::is_sorted(r, [step](auto x, auto y) { return step > 0 ? x < y : x > y; }));
    }
  }
}

}  // namespace
}  // namespace radaz_ivozo::fake_json
