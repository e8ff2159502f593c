#pragma once

#include "cli.hpp"
#include "fake_spb/schema.hpp"

namespace radaz_ivozo::redodod {

// Keeps the entries (node and device) of the nodes that `shard` runs. The schema's node order
// is the order in which node ids first appear among its entries; the node at position p is
// kept when p modulo shard.count is shard.index. Every process reads the same file, so the
// processes of 0/N .. N-1/N run every node exactly once, with each node's devices.
void keep_shard(fake_spb::Schema& schema, Shard shard);

// The schema's share of the nodes that `shard` runs, in the schema's own terms.
fake_spb::NodeShare node_share(Shard shard);

}  // namespace radaz_ivozo::redodod
