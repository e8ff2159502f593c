#pragma once

// Helpers on raw TOML text that the TOML reader leaves to us: a guard against nesting its
// parser cannot survive, where the top-level table headers stand, and the layout of every
// load error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radaz_ivozo::fake_spb::schema_reader {

// 1-based; columns count code points.
struct TextPosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// The position of the first key or bracket that would put a table or array deeper than
// `limit` levels below the root, or nothing. Dotted keys and table headers nest without the
// reader's own limit on nested values, and its parser recurses once per level, so a long
// enough dotted key would exhaust the stack. The estimate never falls below the real depth
// of a document the reader accepts (a header counts two levels per key, as any of them may
// name an array of tables).
std::optional<TextPosition> find_nesting_beyond(std::string_view text, std::size_t limit);

// A table header that starts a line at the top level of a document (outside strings, arrays
// and inline tables): the offset where its line starts and the header as written, brackets
// included ("[[a.b]]").
struct TableHeader {
  std::size_t line_start;
  std::string_view text;
};

struct TextLayout {
  // As find_nesting_beyond.
  std::optional<TextPosition> too_deep;
  // Every top-level header in file order, up to the first nesting fault.
  std::vector<TableHeader> headers;
};

// find_nesting_beyond and the top-level headers in one pass.
TextLayout scan_layout(std::string_view text, std::size_t limit);

// The position of the byte at `offset`.
TextPosition position_at(std::string_view text, std::size_t offset);

// "TOML parse error at line L, column C", the offending line with a caret under the column,
// then message.
std::string position_message(std::string_view text, TextPosition where, std::string_view message);

}  // namespace radaz_ivozo::fake_spb::schema_reader
