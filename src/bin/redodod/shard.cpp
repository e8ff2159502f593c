#include "shard.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace radaz_ivozo::redodod {

void keep_shard(fake_spb::Schema& schema, Shard shard) {
  std::unordered_map<std::string, bool> kept;  // node id -> runs here
  std::vector<fake_spb::NodeDeviceSchema> mine;
  for (fake_spb::NodeDeviceSchema& entry : schema.node_devices) {
    auto [it, first] = kept.try_emplace(entry.node, false);
    if (first) it->second = (kept.size() - 1) % shard.count == shard.index;
    if (it->second) mine.push_back(std::move(entry));
  }
  schema.node_devices = std::move(mine);
}

}  // namespace radaz_ivozo::redodod
