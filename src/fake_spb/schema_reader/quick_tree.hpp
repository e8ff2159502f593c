#pragma once

// The quick reading of a schema text: the plain shape that generated and hand-written schemas
// almost always have (key = value lines, inline tables, arrays, plain strings, decimal
// numbers, date-times, `[[node_devices]]` headers) into a flat tree, without toml++. It
// accepts only text that toml++ reads to the same values; anything else (another header,
// dotted or quoted keys, escapes, multi-line strings, non-ASCII text, special floats, a
// syntax fault) makes it give up, and toml++ reads the text instead.

#include <toml++/toml.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace radaz_ivozo::fake_spb::schema_reader {

struct QuickDateTime {
  std::uint16_t year;
  std::uint8_t month, day, hour, minute, second;
  bool has_offset;
  std::int16_t offset_minutes;
};

struct QuickValue {
  toml::node_type type;
  // Where the value starts in the whole text.
  std::uint32_t offset;
  // Tables and arrays: their members, from `first` on in QuickTree::members; strings: the length.
  std::uint32_t count;
  std::uint32_t first;
  union {
    std::int64_t integer;
    double floating;
    bool boolean;
    const char* chars;
    QuickDateTime date_time;
  };
};

// A member of a table, or (with an empty key) an element of an array.
struct QuickMember {
  const char* key;
  std::uint32_t key_length;
  std::uint32_t key_offset;
  QuickValue value;
};

struct QuickTree {
  std::vector<QuickMember> members;
};

// Reads `piece` (which starts at `base` in the whole text) as the top of a document: key =
// value lines, and, when `entries` is given, `[[node_devices]]` tables, whose tables go to
// `entries`. Without `entries`, a header makes it give up. `root` receives the keys before
// the first header. False when it gives up; `tree` is then left in an unspecified state.
bool read_quick(std::string_view piece, std::uint32_t base, QuickTree& tree, QuickValue& root,
                std::vector<QuickValue>* entries);

}  // namespace radaz_ivozo::fake_spb::schema_reader
