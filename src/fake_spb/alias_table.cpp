#include "fake_spb/alias_table.hpp"

namespace radaz_ivozo::fake_spb {

AliasTable::AliasTable(const AliasTable& other)
    : known_(other.known_),
      run_first_(other.run_first_),
      spilled_(other.spilled_ ? std::make_unique<std::vector<std::uint64_t>>(*other.spilled_) : nullptr),
      names_(other.names_ ? std::make_unique<NameMap>(*other.names_) : nullptr),
      others_(other.others_) {}

AliasTable& AliasTable::operator=(const AliasTable& other) {
  if (this != &other) *this = AliasTable(other);
  return *this;
}

AliasTable::~AliasTable() = default;

std::uint64_t AliasTable::of_name(std::string_view name, const MetricList& list, std::atomic<std::uint64_t>& counter) {
  if (known_ < list.size()) {
    if (!names_) names_ = std::make_unique<NameMap>();
    if (auto it = names_->find(name); it != names_->end()) return it->second;
    const std::uint64_t alias = counter.fetch_add(1);
    names_->emplace(std::string(name), alias);
    return alias;
  }
  // Every list metric has its alias: the names asked are those of the list, plus a few others
  // (the node-control metrics), asked rarely enough for a linear search.
  for (std::size_t i = 0; i < known_; ++i) {
    if (list[i].name == name) return alias_at(i);
  }
  for (const auto& [other, alias] : others_) {
    if (other == name) return alias;
  }
  const std::uint64_t alias = counter.fetch_add(1);
  others_.emplace_back(std::string(name), alias);
  return alias;
}

std::uint64_t AliasTable::first_of_metric(std::size_t i, const MetricList& list, std::atomic<std::uint64_t>& counter) {
  // Asked by name, one metric at a time, so that a payload failing half-way keeps the numbering.
  const std::uint64_t alias = of_name(list[i].name, list, counter);
  append(alias);
  if (known_ == list.size()) forget_names();
  return alias;
}

void AliasTable::append(std::uint64_t alias) {
  if (!spilled_) {
    if (known_ == 0) run_first_ = alias;
    if (alias == run_first_ + known_) {
      ++known_;
      return;
    }
    spilled_ = std::make_unique<std::vector<std::uint64_t>>();
    spilled_->reserve(known_ + 1);
    for (std::size_t i = 0; i < known_; ++i) spilled_->push_back(run_first_ + i);
  }
  spilled_->push_back(alias);
  ++known_;
}

void AliasTable::forget_names() {
  // A name maps to one alias, so a name of the map is a list name exactly when its alias is
  // one of the list's.
  if (names_) {
    for (auto& [name, alias] : *names_) {
      if (!index_of(alias)) others_.emplace_back(name, alias);
    }
  }
  names_.reset();
}

void AliasTable::assign_run(std::uint64_t first, std::size_t count) {
  known_ = count;
  run_first_ = first;
  spilled_.reset();
  names_.reset();
  others_.clear();
}

std::optional<std::size_t> AliasTable::index_of(std::uint64_t alias) const {
  if (!spilled_) {
    if (alias >= run_first_ && alias - run_first_ < known_) return static_cast<std::size_t>(alias - run_first_);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < spilled_->size(); ++i) {
    if ((*spilled_)[i] == alias) return i;
  }
  return std::nullopt;
}

}  // namespace radaz_ivozo::fake_spb
