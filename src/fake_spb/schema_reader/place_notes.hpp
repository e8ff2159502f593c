#pragma once

// How the reader notes places while it reads (places.hpp holds what it keeps). Holds toml++:
// for the reader's own files only.

#include <toml++/toml.h>

#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fake_spb/schema_reader/places.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

// Turns toml++'s positions (line and column, within the piece it parsed) into offsets.
class LineIndex {
 public:
  // `piece` is what toml++ parsed; it starts at `base` in the whole text.
  LineIndex(std::string_view piece, Offset base);
  Offset offset_of(const toml::source_position& where) const;

 private:
  std::string_view piece_;
  Offset base_;
  std::vector<Offset> line_starts_;
};

// What the rules note while they read one entry.
struct EntryRecord {
  // Locates toml++'s positions; none for the quick reading, whose values know their offsets.
  const LineIndex* lines;
  EntryPlaces entry;
  ListPlaces list;
};

// Collects the places of one reading; entries read on several threads add theirs at their index.
class PlacesBuilder {
 public:
  void set_group_id(Offset at) { places_.group_id_ = at; }
  void add(std::size_t index, EntryRecord&& record);
  void reset();
  Places finish() &&;

 private:
  std::mutex mutex_;
  Places places_;
  std::unordered_multimap<std::size_t, std::uint32_t> lists_by_key_;
};

}  // namespace radaz_ivozo::fake_spb::schema_reader
