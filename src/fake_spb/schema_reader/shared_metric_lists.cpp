/*
 * Makes entries with equal metric lists share one list. A hash of the list's size, metric names
 * and value kinds picks candidates from a multimap of lists seen so far. The first equal candidate
 * replaces the entry's pointer; otherwise the entry's list is kept for later entries.
 */
#include "fake_spb/schema_reader/shared_metric_lists.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace radaz_ivozo::fake_spb::schema_reader {

namespace {

// Equal lists have equal keys; the key only picks the candidates to compare.
std::size_t key_of(const MetricList& metrics) {
  std::size_t key = metrics.size();
  for (const MetricSchema& metric : metrics) {
    key = key * 31 + std::hash<std::string_view>{}(metric.name) + metric.value.kind.index();
  }
  return key;
}

}  // namespace

void MetricListPool::share(NodeDeviceSchema& entry) {
  if (!entry.metrics) return;
  const std::size_t key = key_of(*entry.metrics);
  auto [first, last] = seen_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    // Pointer identity is tested before the deep comparison.
    if (it->second == entry.metrics || *it->second == *entry.metrics) {
      entry.metrics = it->second;
      return;
    }
  }
  seen_.emplace(key, entry.metrics);
}

void share_equal_metric_lists(std::vector<NodeDeviceSchema>& entries) {
  MetricListPool pool;
  for (NodeDeviceSchema& entry : entries) pool.share(entry);
}

}  // namespace radaz_ivozo::fake_spb::schema_reader
