#pragma once

// The rules of the format, reading a document's values (toml++'s or the quick reading's)
// into schema records; shared by the reading of a whole document and the readings of large
// files entry by entry (entries_apart.hpp). Holds toml++: for the reader's own files only.

#include <toml++/toml.h>

#include <expected>
#include <string>

#include "fake_spb/schema.hpp"
#include "fake_spb/schema_reader/node.hpp"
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
Read<NodeDeviceSchema> read_node_device(Node n, EntryRecord* record = nullptr);

// The root table. entries_apart: the entries are read from pieces of their own, and the root
// holds the rest. Places, when kept, go to `places`; `lines` locates what `root` was parsed from.
Read<Schema> read_schema(Node root, bool entries_apart = false, PlacesBuilder* places = nullptr,
                         const LineIndex* lines = nullptr);

// The whole text read by toml++ alone (the quick reading is in entries_apart.hpp); the
// reading whose faults are reported.
std::expected<Schema, Error> read_by_toml(std::string_view text, std::string_view source, PlacesBuilder* places);

}  // namespace radaz_ivozo::fake_spb::schema_reader
