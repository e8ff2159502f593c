#pragma once

// The loader's reading of TOML trees into schema records, shared by the reading of a whole
// document and the reading of large files entry by entry (entries_apart.hpp). Holds toml++:
// included by those two files only.

#include <toml++/toml.h>

#include <expected>
#include <string>

#include "fake_spb/schema.hpp"
#include "fake_spb/schema_reader/place_notes.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

// What is wrong in the file and where; the loader renders it with the line and a caret.
struct Fault {
  toml::source_position where;
  std::string message;
};

template <class T>
using Read = std::expected<T, Fault>;
using Done = std::expected<void, Fault>;

// One `[[node_devices]]` table or inline table; its places go to `record` when there is one.
Read<NodeDeviceSchema> read_node_device(const toml::node& n, EntryRecord* record = nullptr);

// The root table. entries_apart: the entries are read from pieces of their own, and the root
// holds the rest. Places, when kept, go to `places`; `lines` locates what `root` was parsed from.
Read<Schema> read_schema(const toml::table& root, bool entries_apart = false, PlacesBuilder* places = nullptr,
                         const LineIndex* lines = nullptr);

}  // namespace radaz_ivozo::fake_spb::schema_reader
