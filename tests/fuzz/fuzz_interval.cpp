// Any text as a timestamp interval: an interval or "Invalid timestamp interval" with a cause.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fake_json/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = radaz_ivozo::fake_json::TimestampInterval::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed && parsed.error().kind() != radaz_ivozo::fake_json::Error::Kind::InvalidTimestampInterval) std::abort();
  return 0;
}
