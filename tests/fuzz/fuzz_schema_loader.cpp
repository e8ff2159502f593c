// Any bytes as a schema text: a Schema or a load error, never a crash, a hang or an
// exception.

#include <cstdint>
#include <string_view>

#include "fake_spb/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto schema = radaz_ivozo::fake_spb::Schema::from_str(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schema) (void)schema.error().to_error().report();
  return 0;
}
