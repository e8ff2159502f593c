#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace radaz_ivozo {

// A span of time as the command line gives it: whole seconds plus nanoseconds below one
// second, wide enough for "inf".
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }
  // For timers: durations beyond what a steady clock can add saturate at about 146 years.
  std::chrono::nanoseconds to_chrono() const;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// One number immediately followed by at most one unit: "5s", "500ms", "1.5m", "10", "1e3ms",
// "inf". On failure, a description of the fault ("invalid time unit ...").
std::expected<Duration, std::string> parse_duration(std::string_view text);

}  // namespace radaz_ivozo
