#pragma once

// Large schema files read entry by entry, on every core: quickly when the text has the plain
// shape (quick_tree.hpp), else by toml++.

#include <optional>
#include <string_view>
#include <vector>

#include "fake_spb/schema.hpp"
#include "fake_spb/schema_reader/place_notes.hpp"
#include "fake_spb/schema_reader/toml_text.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

// The schema of `text` read by the quick reading, the root part first and then batches of
// `[[node_devices]]` blocks, or nothing when the quick reading gives up anywhere or any rule
// of the format is broken: toml++'s reading then decides, and reports the first fault at its
// position. The places of the values go to `places` when it is given.
std::optional<Schema> read_quickly(std::string_view text, PlacesBuilder* places);

// The schema of `text` with the entries of `share`'s nodes alone, read by the quick reading;
// the other entries are located by their header and node id lines and left unread. Nothing
// when those lines leave any doubt about where an entry starts or which node it is of (see
// Schema::from_str with a share), or when a kept entry does not read quickly.
std::optional<Schema> read_share_quickly(std::string_view text, NodeShare share);

// The schema of `text` (whose top-level table headers are `headers`, as scan_layout finds
// them) read as a root part and batches of `[[node_devices]]` blocks, or nothing when the
// blocks cannot be read apart with certainty or any of them does not read: the reading of the
// whole document then decides, and reports the first fault at its position. `source` names
// the text in positions. The places of the values go to `places` when it is given.
std::optional<Schema> read_entries_apart(std::string_view text, std::vector<TableHeader> headers,
                                         std::string_view source, PlacesBuilder* places);

}  // namespace radaz_ivozo::fake_spb::schema_reader
