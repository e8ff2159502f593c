#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace radaz_ivozo {

// Where a text stops being strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
struct Utf8Fault {
  // Bytes of valid UTF-8 before the fault.
  std::size_t offset = 0;
  // Bytes that cannot begin any valid sequence from `offset` (1 to 3), or 0 when the text
  // ends inside a sequence that more bytes could still complete.
  std::size_t length = 0;

  bool incomplete() const { return length == 0; }
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// The first fault in `text`, or nullopt when all of it is valid.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text); }

// The fault in the usual wording of UTF-8 decoders: "invalid utf-8 sequence of 1 bytes from
// index 10" or "incomplete utf-8 byte sequence from index 15".
std::string describe(const Utf8Fault& fault);

}  // namespace radaz_ivozo
