/*
 * Turns a shard into the schema's node share and trims a schema to that share.
 */
#include "shard.hpp"

namespace radaz_ivozo::redodod {

// Index and count pass through unchanged: shard 1/4 becomes share {1, 4}.
fake_spb::NodeShare node_share(Shard shard) { return {shard.index, shard.count}; }

void keep_shard(fake_spb::Schema& schema, Shard shard) { fake_spb::keep_share(schema, node_share(shard)); }

}  // namespace radaz_ivozo::redodod
