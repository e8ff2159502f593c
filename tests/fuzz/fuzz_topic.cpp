// Any bytes as an incoming topic: its components or one of the parser's messages.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fake_spb/topic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using radaz_ivozo::fake_spb::topic::TopicComponents;
  auto parsed = TopicComponents::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed && (parsed->namespace_.empty() || parsed->group_id.empty() || parsed->edge_node_id.empty())) std::abort();
  if (parsed && parsed->device_id && parsed->device_id->empty()) std::abort();
  return 0;
}
