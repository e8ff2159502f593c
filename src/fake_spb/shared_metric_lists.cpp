/*
 * Makes node device entries with equal metric lists point at one list. Any list that holds a
 * timestamp, directly or inside options, in a metric's value or in a property, is left alone. For
 * the other lists, a hash of size, names and value kinds picks candidates from a multimap of lists
 * seen so far. The first candidate equal by pointer or value replaces the entry's pointer;
 * otherwise the entry's list is recorded for later entries.
 */
#include "fake_spb/shared_metric_lists.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace radaz_ivozo::fake_spb {

namespace {

bool has_datetime(const ValueSchema& value) {
  if (std::holds_alternative<fake_json::TimestampSchema>(value.kind)) return true;
  const auto* option = std::get_if<OptionSchema>(&value.kind);
  // Options are followed recursively, so an option of an option of a timestamp also counts.
  return option != nullptr && option->value && has_datetime(*option->value);
}

bool has_datetime(const MetricList& metrics) {
  for (const MetricSchema& metric : metrics) {
    if (has_datetime(metric.value)) return true;
    if (metric.properties) {
      for (const auto& [name, value] : *metric.properties) {
        if (has_datetime(value)) return true;
      }
    }
  }
  return false;
}

// Equal lists have equal keys; the key only picks the candidates to compare.
std::size_t key_of(const MetricList& metrics) {
  std::size_t key = metrics.size();
  for (const MetricSchema& metric : metrics) {
    key = key * 31 + std::hash<std::string_view>{}(metric.name) + metric.value.kind.index();
  }
  return key;
}

}  // namespace

void share_equal_metric_lists(std::vector<NodeDeviceSchema>& entries) {
  std::unordered_multimap<std::size_t, std::shared_ptr<const MetricList>> seen;
  for (NodeDeviceSchema& entry : entries) {
    if (!entry.metrics || has_datetime(*entry.metrics)) continue;
    const std::size_t key = key_of(*entry.metrics);
    auto [first, last] = seen.equal_range(key);
    bool shared = false;
    for (auto it = first; it != last && !shared; ++it) {
      if (it->second == entry.metrics || *it->second == *entry.metrics) {
        entry.metrics = it->second;
        shared = true;
      }
    }
    if (!shared) seen.emplace(key, entry.metrics);
  }
}

}  // namespace radaz_ivozo::fake_spb
