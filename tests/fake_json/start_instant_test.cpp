/*
 * Tests start_count, which turns a start_time date-time into a count of interval units since
 * 1970-01-01T00:00:00Z, floored to the unit. A value with an offset is shifted by it to UTC. A
 * value without one is read in a local zone: one passed in as a date::time_zone, or, in the
 * two-argument form, the zone named by the TZ environment variable. Failures come back as a
 * message string explaining why the value gives no single instant.
 */
#include "fake_json/start_instant.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace radaz_ivozo::fake_json {
namespace {

using Unit = TimestampInterval::Unit;

// Builds a full date-time. The offset is in minutes and defaults to 0, meaning UTC, while nullopt
// means the value is read as local time.
DateTimeValue at(std::int32_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour, std::uint8_t minute,
                 std::uint8_t second, std::uint32_t nanosecond = 0, std::optional<std::int16_t> offset = 0) {
  return DateTimeValue{DateTimeValue::Date{year, month, day}, DateTimeValue::Time{hour, minute, second, nanosecond},
                       offset};
}

struct Case {
  const char* name;
  DateTimeValue start;
  Unit unit;
  std::int64_t count;
};

TEST(StartCount, CountsTheInstantInTheIntervalUnit) {
  // The zone is passed explicitly, so date-times without an offset are read in New York whatever
  // TZ says.
  const date::time_zone& new_york = *date::locate_zone("America/New_York");
  // 1969-12-31T23:59:59.5 is -0.5 s after 1970; flooring to milliseconds gives -500. New York is
  // on UTC-5 in January, so local noon is 17:00Z, which is 1705338000. The two range cases sit
  // exactly at INT64_MAX and INT64_MIN nanoseconds.
  const Case cases[] = {
      {"half a second, seconds", at(1970, 1, 1, 0, 0, 0, 500'000'000), Unit::Seconds, 0},
      {"half a second, milliseconds", at(1970, 1, 1, 0, 0, 0, 500'000'000), Unit::Milliseconds, 500},
      {"half a second, microseconds", at(1970, 1, 1, 0, 0, 0, 500'000'000), Unit::Microseconds, 500'000},
      {"half a second, nanoseconds", at(1970, 1, 1, 0, 0, 0, 500'000'000), Unit::Nanoseconds, 500'000'000},
      {"offset subtracted", at(1970, 1, 1, 1, 0, 0, 0, 60), Unit::Seconds, 0},
      {"negative offset", at(1969, 12, 31, 19, 0, 0, 0, -300), Unit::Seconds, 0},
      {"2024 in seconds", at(2024, 1, 1, 0, 0, 0), Unit::Seconds, 1'704'067'200},
      {"2024 in milliseconds", at(2024, 1, 1, 0, 0, 0), Unit::Milliseconds, 1'704'067'200'000},
      {"before 1970 floors the second", at(1969, 12, 31, 23, 59, 59, 500'000'000), Unit::Milliseconds, -500},
      {"local time in New York (EST)", at(2024, 1, 15, 12, 0, 0, 0, std::nullopt), Unit::Seconds, 1'705'338'000},
      {"largest nanosecond", at(2262, 4, 11, 23, 47, 16, 854'775'807), Unit::Nanoseconds, INT64_MAX},
      {"smallest nanosecond", at(1677, 9, 21, 0, 12, 43, 145'224'192), Unit::Nanoseconds, INT64_MIN},
      {"far past in seconds", at(1, 1, 1, 0, 0, 0), Unit::Seconds, -62'135'596'800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = start_count(c.start, c.unit, new_york);
    // Prints the error message when no count came back.
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, c.count);
  }
}

struct Refusal {
  const char* name;
  DateTimeValue start;
  Unit unit;
  std::string message;
};

TEST(StartCount, RefusesWhatNamesNoSingleInstant) {
  const date::time_zone& new_york = *date::locate_zone("America/New_York");
  const std::string zone = "America/New_York";
  // In New York, 2024-03-10 02:30 falls in the spring-forward gap and 2024-11-03 01:30 in the
  // fall-back overlap. The first range case is one nanosecond past INT64_MAX, and 1600 lies well
  // before INT64_MIN.
  const Refusal cases[] = {
      {"local date alone", DateTimeValue{DateTimeValue::Date{2024, 1, 1}, std::nullopt, std::nullopt}, Unit::Seconds,
       "start_time must have both a date and a time, found a local date"},
      {"local time alone", DateTimeValue{std::nullopt, DateTimeValue::Time{7, 0, 0, 0}, std::nullopt}, Unit::Seconds,
       "start_time must have both a date and a time, found a local time"},
      {"no unit", at(2024, 1, 1, 0, 0, 0), Unit::None,
       "a date-time start_time needs an interval with a unit (s, ms, Ms or ns)"},
      {"clocks skip it", at(2024, 3, 10, 2, 30, 0, 0, std::nullopt), Unit::Seconds,
       "start_time 2024-03-10T02:30:00 does not exist in the local time zone " + zone + ": the clocks skip it"},
      {"clocks pass it twice", at(2024, 11, 3, 1, 30, 0, 0, std::nullopt), Unit::Seconds,
       "start_time 2024-11-03T01:30:00 is ambiguous in the local time zone " + zone + ": the clocks pass it twice"},
      {"leap second", at(2016, 12, 31, 23, 59, 60), Unit::Seconds,
       "start_time 2016-12-31T23:59:60 is a leap second, which names no instant here"},
      {"past the nanosecond range", at(2262, 4, 11, 23, 47, 16, 854'775'808), Unit::Nanoseconds,
       "start_time 2262-04-11T23:47:16.854775808 lies outside the 64-bit range of nanoseconds since 1970 "
       "(1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)"},
      {"before the nanosecond range", at(1600, 1, 1, 0, 0, 0), Unit::Nanoseconds,
       "start_time 1600-01-01T00:00:00 lies outside the 64-bit range of nanoseconds since 1970 "
       "(1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = start_count(c.start, c.unit, new_york);
    // On an unexpected success, prints the count that was computed.
    ASSERT_FALSE(count.has_value()) << *count;
    EXPECT_EQ(count.error(), c.message);
  }
}

// Sets TZ for one scope and puts back what was there.
class ScopedTz {
 public:
  // Copies any current TZ before overwriting it, because the storage behind getenv's pointer may
  // be overwritten by the setenv that follows.
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", value, 1);
  }
  // If TZ was unset on entry it is unset again, since an empty TZ means UTC and is a different
  // setting.
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

// Without a zone argument, start_count resolves TZ. A leading colon and a full zoneinfo path name
// the same zone, an empty value means UTC, and an unknown name is an error. Kolkata is UTC+5:30,
// so local noon is 1717243200 - 19800 = 1717223400.
TEST(StartCount, ReadsDateTimesWithoutOffsetInTheZoneTzNames) {
  const DateTimeValue noon = at(2024, 6, 1, 12, 0, 0, 0, std::nullopt);
  const DateTimeValue skipped = at(2024, 3, 31, 2, 30, 0, 0, std::nullopt);
  struct Row {
    const char* tz;
    DateTimeValue start;
    std::expected<std::int64_t, std::string> count;
  };
  const Row rows[] = {
      {"Asia/Kolkata", noon, 1'717'223'400},
      {":Asia/Kolkata", noon, 1'717'223'400},
      {"/usr/share/zoneinfo/Asia/Kolkata", noon, 1'717'223'400},
      {"", noon, 1'717'243'200},  // UTC, as for the C library
      {"Europe/Berlin", skipped,
       std::unexpected("start_time 2024-03-31T02:30:00 does not exist in the local time zone Europe/Berlin: "
                       "the clocks skip it")},
      {"Nowhere/Atlantis", noon,
       std::unexpected("the local time zone is unknown: Nowhere/Atlantis not found in timezone database")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("TZ=") + row.tz);
    // Set inside the loop body, so each row puts back the previous TZ before the next row runs.
    ScopedTz tz(row.tz);
    EXPECT_EQ(start_count(row.start, Unit::Seconds), row.count);
  }
}

}  // namespace
}  // namespace radaz_ivozo::fake_json
