#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fake_spb/schema.hpp"

namespace radaz_ivozo::fake_spb {

// The aliases one entity has given: to the metrics of its list, by index, and to other names
// (the node-control metrics). Aliases come from a counter the entity shares with the rest of
// its edge node, in the order the entity first meets each name.
//
// A process carries hundreds of thousands of entities, so what stays after the first payload
// is small. An entity meets its list's metrics one after another while one payload is built,
// and building never waits, so they nearly always get consecutive aliases: such a run is kept
// as its first alias and its length, and only a list that breaks it (a name repeated in the
// list, or a failed build followed by another entity's payload) spills into a vector. The
// name map that keeps the numbering right while the list is first met goes once every metric
// has its alias.
class AliasTable {
 public:
  AliasTable() = default;
  // A copy numbers on from where this one stands, on its own.
  AliasTable(const AliasTable& other);
  AliasTable& operator=(const AliasTable& other);
  AliasTable(AliasTable&&) noexcept = default;
  AliasTable& operator=(AliasTable&&) noexcept = default;
  ~AliasTable();

  // The alias of list[i]. Metrics are met in list order, so an index without an alias yet is
  // always the next one.
  std::uint64_t of_metric(std::size_t i, const MetricList& list, std::atomic<std::uint64_t>& counter) {
    return i < known_ ? alias_at(i) : first_of_metric(i, list, counter);
  }
  std::uint64_t of_name(std::string_view name, const MetricList& list, std::atomic<std::uint64_t>& counter);

  // list[i] has alias first + i for i below count, for good; other names are forgotten.
  void assign_run(std::uint64_t first, std::size_t count);
  // The index of the list metric with this alias.
  std::optional<std::size_t> index_of(std::uint64_t alias) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameMap = std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>>;

  std::uint64_t alias_at(std::size_t i) const { return spilled_ ? (*spilled_)[i] : run_first_ + i; }
  std::uint64_t first_of_metric(std::size_t i, const MetricList& list, std::atomic<std::uint64_t>& counter);
  void append(std::uint64_t alias);
  void forget_names();

  // Aliases of list[0, known_).
  std::size_t known_ = 0;
  std::uint64_t run_first_ = 0;
  std::unique_ptr<std::vector<std::uint64_t>> spilled_;
  // Every name met, while some list metric has no alias yet.
  std::unique_ptr<NameMap> names_;
  // Once the map is gone: the names met that are not in the list.
  std::vector<std::pair<std::string, std::uint64_t>> others_;
};

}  // namespace radaz_ivozo::fake_spb
