#include "lib/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace radaz_ivozo {

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Schema files run to hundreds of megabytes of mostly ASCII: skip it a word at a time.
    if (bytes[i] < 0x80) {
      while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if ((word & 0x8080808080808080u) != 0) break;
        i += 8;
      }
      while (i < size && bytes[i] < 0x80) ++i;
      if (i == size) break;
    }
    const unsigned char lead = bytes[i];
    // Each lead byte allows a narrower range for the second byte where the wider one would
    // give an overlong form, a surrogate or a code point beyond U+10FFFF.
    std::size_t width = 0;
    unsigned char second_lo = 0x80, second_hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) second_lo = 0xA0;
      if (lead == 0xED) second_hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) second_lo = 0x90;
      if (lead == 0xF4) second_hi = 0x8F;
    }
    if (width == 0) return Utf8Fault{i, 1};
    if (i + 1 >= size) return Utf8Fault{i, 0};
    if (bytes[i + 1] < second_lo || bytes[i + 1] > second_hi) return Utf8Fault{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= size) return Utf8Fault{i, 0};
      if ((bytes[i + k] & 0xC0) != 0x80) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
  if (fault.incomplete()) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.offset);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.offset);
}

}  // namespace radaz_ivozo
