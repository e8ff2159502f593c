// Any text as a --report-interval value: a duration or a description of the fault.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = radaz_ivozo::parse_duration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed && parsed->nanoseconds >= 1'000'000'000) std::abort();
  if (!parsed && parsed.error().empty()) std::abort();
  return 0;
}
