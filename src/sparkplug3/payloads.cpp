/*
 * Builds the death payloads and the one-metric DATA reporting a written value, plus the UTC
 * millisecond clock that stamps them.
 */
#include "sparkplug3/payloads.hpp"

#include <chrono>

namespace radaz_ivozo::sparkplug3 {

namespace pb = fake_spb::pb;

std::uint64_t utc_now_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

pb::Bytes node_death(std::uint64_t timestamp, std::uint64_t bdseq) {
  // The bdSeq metric takes the payload's timestamp; passing no seq leaves NDEATH unnumbered.
  return fake_spb::encode_death(timestamp, fake_spb::bdseq_metric(timestamp, bdseq, pb::DataType::Int64), std::nullopt);
}

pb::Bytes device_death(std::uint64_t timestamp, std::uint8_t seq) {
  return fake_spb::encode_death(timestamp, std::nullopt, seq);
}

pb::Bytes written_data(std::uint64_t timestamp, std::uint8_t seq, std::uint64_t alias,
                       const fake_spb::WrittenValue& value) {
  pb::Payload payload;
  payload.timestamp = timestamp;
  payload.seq = seq;
  pb::payload::Metric& m = payload.metrics.emplace_back();
  m.alias = alias;
  // The metric repeats the payload's timestamp and is named by alias only.
  m.timestamp = timestamp;
  pb::set_value(m.value, fake_spb::scalar_of(value));
  return pb::encode(payload);
}

}  // namespace radaz_ivozo::sparkplug3
