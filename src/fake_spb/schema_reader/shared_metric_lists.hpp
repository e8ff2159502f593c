#pragma once

// Schemas made for load tests repeat one metric list in thousands of entries. Entries whose
// lists are equal can read one copy: a list is read-only at run time, and the sequences of
// its datetime descriptions are kept by each faker, not by the list.

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fake_spb/schema.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

// The lists met so far, one of each. The loader keeps one while it reads, so that a large
// file never holds thousands of copies of one list at once.
class MetricListPool {
 public:
  // Points the entry at an equal list met before, or keeps its list for the entries to come.
  void share(NodeDeviceSchema& entry);

 private:
  std::unordered_multimap<std::size_t, std::shared_ptr<const MetricList>> seen_;
};

// Points every entry whose list equals an earlier entry's at that earlier list.
void share_equal_metric_lists(std::vector<NodeDeviceSchema>& entries);

}  // namespace radaz_ivozo::fake_spb::schema_reader
