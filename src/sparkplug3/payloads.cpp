#include "sparkplug3/payloads.hpp"

#include <chrono>

namespace radaz_ivozo::sparkplug3 {

namespace pb = fake_spb::pb;
using I = pb::ValueIndex;

std::uint64_t utc_now_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

pb::Bytes node_death(std::uint64_t timestamp, std::uint64_t bdseq) {
  pb::Payload payload;
  payload.timestamp = timestamp;
  pb::payload::Metric& bd = payload.metrics.emplace_back();
  bd.name = fake_spb::kBdSeqMetric;
  bd.timestamp = timestamp;
  bd.datatype = static_cast<std::uint32_t>(pb::DataType::Int64);
  bd.value.emplace<I::kLong>(bdseq);
  return pb::encode(payload);
}

pb::Bytes device_death(std::uint64_t timestamp, std::uint8_t seq) {
  pb::Payload payload;
  payload.timestamp = timestamp;
  payload.seq = seq;
  return pb::encode(payload);
}

pb::Bytes written_data(std::uint64_t timestamp, std::uint8_t seq, std::uint64_t alias,
                       const fake_spb::WrittenValue& value) {
  pb::Payload payload;
  payload.timestamp = timestamp;
  payload.seq = seq;
  pb::payload::Metric& m = payload.metrics.emplace_back();
  m.alias = alias;
  m.timestamp = timestamp;
  std::visit(
      [&m](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          m.value.emplace<I::kString>(v);
        } else if constexpr (std::is_same_v<V, std::uint32_t>) {
          m.value.emplace<I::kInt>(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          m.value.emplace<I::kLong>(v);
        } else if constexpr (std::is_same_v<V, float>) {
          m.value.emplace<I::kFloat>(v);
        } else if constexpr (std::is_same_v<V, double>) {
          m.value.emplace<I::kDouble>(v);
        } else {
          m.value.emplace<I::kBoolean>(v);
        }
      },
      value);
  return pb::encode(payload);
}

}  // namespace radaz_ivozo::sparkplug3
