#pragma once

// Schemas made for load tests repeat one metric list in thousands of entries. Entries whose
// lists are equal can read one copy: a list is read-only at run time, except for the sequence
// cells of datetime descriptions, whose sharing would change what the entries send; lists
// with a datetime anywhere keep their own copy.

#include <vector>

#include "fake_spb/schema.hpp"

namespace radaz_ivozo::fake_spb {

// Points every entry whose list equals an earlier entry's (and holds no datetime) at that
// earlier list.
void share_equal_metric_lists(std::vector<NodeDeviceSchema>& entries);

}  // namespace radaz_ivozo::fake_spb
