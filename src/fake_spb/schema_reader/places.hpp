#pragma once

// Where the values of a loaded schema stood in its text, kept beside the records: the records
// share equal metric lists between entries and so cannot hold a position of their own. Checks
// made after loading name the line from here, without reading or parsing the text again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fake_spb/error.hpp"
#include "fake_spb/schema.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

// A byte offset into the text; the file reader refuses files anywhere near 4 GiB.
using Offset = std::uint32_t;
inline constexpr Offset nowhere = UINT32_MAX;

// The metrics of one entry, as offsets from the start of the entry. Entries written alike
// (a generated file repeats one block thousands of times) share one.
struct ListPlaces {
  struct Property {
    std::uint32_t metric;
    std::string name;
    Offset value;
    friend bool operator==(const Property&, const Property&) = default;
  };
  // Per metric, its `name` value.
  std::vector<Offset> names;
  // The property values of each metric that has properties, by metric, then by name.
  std::vector<Property> properties;
  friend bool operator==(const ListPlaces&, const ListPlaces&) = default;
};

struct EntryPlaces {
  Offset start = nowhere;
  Offset node = nowhere;
  Offset device = nowhere;
  std::uint32_t list = 0;
};

// nowhere wherever a value was not met (a fault found there is reported without a line).
class Places {
 public:
  Offset group_id() const { return group_id_; }
  Offset node(std::size_t entry) const;
  Offset device(std::size_t entry) const;
  Offset metric_name(std::size_t entry, std::size_t metric) const;
  Offset property(std::size_t entry, std::size_t metric, std::string_view name) const;

 private:
  friend class PlacesBuilder;
  Offset group_id_ = nowhere;
  std::vector<EntryPlaces> entries_;
  std::vector<ListPlaces> lists_;
};

// A schema with the text it was read from and the places of its values in that text.
struct LocatedSchema {
  Schema schema;
  std::string text;
  Places places;

  // A fault of the schema found after loading, at `at`, in the layout of the loader's own
  // faults (ParseToml).
  Error fault_at(Offset at, std::string_view message) const;
};

// As Schema::from_str and Schema::from_file, keeping the text and the places.
std::expected<LocatedSchema, Error> read_located(std::string text, std::string_view source = "");
std::expected<LocatedSchema, Error> read_located_file(const std::filesystem::path& path);

}  // namespace radaz_ivozo::fake_spb::schema_reader
