/*
 * Answers where a loaded schema's values stood in its text, and builds that record as entries are
 * read. Each entry keeps its own start, node and device offsets and points by index at a
 * ListPlaces that equal entries share. PlacesBuilder::add finds a shared list through a hash of
 * its offsets, under a mutex, so threads can fill slots by index in any order. LineIndex turns
 * toml++'s line and column into the byte offsets kept here. finish is called last, on the builder
 * as an rvalue; reset clears it for another reading.
 */
#include "fake_spb/schema_reader/places.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "fake_spb/schema_reader/place_notes.hpp"
#include "fake_spb/schema_reader/toml_text.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Mixes the counts and every offset, but no property names, so unequal lists can share a key and
// add still compares them whole. Example: names {3, 10} and no properties give 2*31+0 = 62, then
// 62*31+3 = 1925, then 1925*31+10 = 59685.
std::size_t key_of(const ListPlaces& list) {
  std::size_t key = list.names.size() * 31 + list.properties.size();
  for (Offset name : list.names) key = key * 31 + name;
  for (const ListPlaces::Property& property : list.properties) key = key * 31 + property.value;
  return key;
}

}  // namespace

Offset Places::node(std::size_t entry) const {
  if (entry >= entries_.size() || entries_[entry].node == nowhere) return nowhere;
  return entries_[entry].node;
}

Offset Places::device(std::size_t entry) const {
  if (entry >= entries_.size() || entries_[entry].device == nowhere) return nowhere;
  return entries_[entry].device;
}

// List offsets count from the entry's start, so the entry's own start is added to give an offset
// in the whole text.
Offset Places::metric_name(std::size_t entry, std::size_t metric) const {
  if (entry >= entries_.size()) return nowhere;
  const EntryPlaces& at = entries_[entry];
  const ListPlaces& list = lists_[at.list];
  if (metric >= list.names.size() || list.names[metric] == nowhere) return nowhere;
  return at.start + list.names[metric];
}

// A linear scan that returns the first property matching both the metric and the name.
Offset Places::property(std::size_t entry, std::size_t metric, std::string_view name) const {
  if (entry >= entries_.size()) return nowhere;
  const EntryPlaces& at = entries_[entry];
  for (const ListPlaces::Property& property : lists_[at.list].properties) {
    if (property.metric == metric && property.name == name) return at.start + property.value;
  }
  return nowhere;
}

// line_starts_[k] is the byte offset within the piece of line k+1. Only '\n' ends a line, so in a
// "\r\n" pair the '\r' stays at the end of the line before.
LineIndex::LineIndex(std::string_view piece, Offset base) : piece_(piece), base_(base) {
  line_starts_.push_back(0);
  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  for (const char* at = begin; at < end;) {
    const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (newline == nullptr) break;
    at = static_cast<const char*>(newline) + 1;
    line_starts_.push_back(static_cast<Offset>(at - begin));
  }
}

Offset LineIndex::offset_of(const toml::source_position& where) const {
  if (where.line == 0 || where.line > line_starts_.size()) return nowhere;
  std::size_t at = line_starts_[where.line - 1];
  // Columns count code points.
  for (std::uint32_t column = 1; column < where.column && at < piece_.size();) {
    ++at;
    while (at < piece_.size() && is_continuation_byte(piece_[at])) ++at;
    ++column;
  }
  return base_ + static_cast<Offset>(at);
}

void PlacesBuilder::add(std::size_t index, EntryRecord&& record) {
  // The key is computed before taking the lock, so hashing does not hold other threads back.
  const std::size_t key = key_of(record.list);
  std::lock_guard lock(mutex_);
  // Slots may be filled out of order; slots not yet filled keep list 0.
  if (index >= places_.entries_.size()) places_.entries_.resize(index + 1);
  // A new list takes the index it will have once pushed.
  std::uint32_t list = static_cast<std::uint32_t>(places_.lists_.size());
  bool found = false;
  auto [first, last] = lists_by_key_.equal_range(key);
  for (auto it = first; it != last && !found; ++it) {
    if (places_.lists_[it->second] == record.list) {
      list = it->second;
      found = true;
    }
  }
  if (!found) {
    // The record's list is moved in only when no equal list was found; otherwise it is dropped.
    places_.lists_.push_back(std::move(record.list));
    lists_by_key_.emplace(key, list);
  }
  record.entry.list = list;
  places_.entries_[index] = record.entry;
}

void PlacesBuilder::reset() {
  places_ = Places();
  lists_by_key_.clear();
}

Places PlacesBuilder::finish() && {
  // An entry slot never filled (none, when the reading succeeded) points at an empty list.
  if (places_.lists_.empty()) places_.lists_.emplace_back();
  return std::move(places_);
}

Error LocatedSchema::fault_at(Offset at, std::string_view message) const {
  // nowhere, or an offset past the text, gives a message without a position.
  if (at == nowhere || at > text.size()) return Error::parse_toml(std::string(message));
  return Error::parse_toml(position_message(text, position_at(text, at), message));
}

}  // namespace radaz_ivozo::fake_spb::schema_reader
