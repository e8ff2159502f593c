// The payloads of the Sparkplug 3.0 mode, decoded with libprotobuf: what a conformant host
// reads in births, DATA, deaths and the echo of a write; and the counters that number them.

#include "sparkplug3/payloads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "sparkplug_b.pb.h"

namespace radaz_ivozo::sparkplug3 {
namespace {

namespace fj = fake_json;
using fake_spb::MetricSchema;
using fake_spb::NodeDeviceFaker;
using fake_spb::ValueSchema;
using fake_spb::WrittenValue;
using ProtoPayload = org::eclipse::tahu::protobuf::Payload;

// Fails the test if building the payload failed, printing that error, and otherwise parses the
// bytes with libprotobuf. On failure it returns a default payload, so the caller's checks go on
// and fail one by one.
ProtoPayload decoded(const std::expected<fake_spb::pb::Bytes, fake_spb::Error>& bytes) {
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().to_error().to_line());
  ProtoPayload payload;
  if (bytes) {
    EXPECT_TRUE(payload.ParseFromArray(bytes->data(), int(bytes->size())));
  }
  return payload;
}

// Wraps plain bytes as a success, so both kinds of result go through the same checks.
ProtoPayload decoded(const fake_spb::pb::Bytes& bytes) { return decoded(std::expected<fake_spb::pb::Bytes, fake_spb::Error>(bytes)); }

MetricSchema metric(std::string name, ValueSchema value) {
  MetricSchema m;
  m.name = std::move(name);
  m.value = std::move(value);
  return m;
}

template <class T>
ValueSchema fixed(T v) {
  // A number schema that always yields v, so every payload's value is known in advance.
  return ValueSchema{fj::NumberSchema<T>{typename fj::NumberSchema<T>::Fixed{v}}};
}

std::shared_ptr<const fake_spb::MetricList> metrics_of(MetricSchema first, MetricSchema second) {
  fake_spb::MetricList metrics;
  metrics.push_back(std::move(first));
  metrics.push_back(std::move(second));
  return std::make_shared<const fake_spb::MetricList>(std::move(metrics));
}

// Payload timestamps of the schema's own generator: never seen in this mode.
std::shared_ptr<const fj::TimestampSchema> schema_timestamps() {
  // Starts at 5 with a step of 1. The tests pass timestamps such as 1000 or 1'700'000'000'123
  // instead, so a 5 in a payload would mean the schema's clock was used.
  return std::make_shared<const fj::TimestampSchema>(fj::TimestampValue(std::int64_t{5}),
                                                     fj::TimestampInterval{fj::TimestampInterval::Unit::None, 1});
}

NodeDeviceFaker node_faker() {
  return NodeDeviceFaker::new_node("G", schema_timestamps(), "N",
                                   metrics_of(metric("a", fixed<std::int32_t>(7)), metric("b", fixed<double>(1.5))));
}

NodeDeviceFaker device_faker() {
  return NodeDeviceFaker::new_device("G", schema_timestamps(), "N", "D",
                                     metrics_of(metric("c", fixed<std::uint8_t>(3)),
                                                metric("s", ValueSchema{fj::StringSchema{fj::StringSchema::Fixed{"x"}}})));
}

TEST(Sparkplug3Payloads, NodeBirthCarriesBdSeqAndRebirthWithoutAliasThenTheNodesAliases) {
  NodeDeviceFaker node = node_faker();
  // Alias numbering starts at 0 for the node, giving a=0 and b=1.
  node.assign_aliases(0);
  std::string lines;
  // The checks below show the roles of the arguments: timestamp 1'700'000'000'123, seq 0, bdSeq 3.
  // One line is appended to lines for each aliased metric.
  const auto bytes = node.birth_payload_at(1'700'000'000'123, 0, 3, lines);
  const ProtoPayload birth = decoded(bytes);
  EXPECT_EQ(birth.timestamp(), 1'700'000'000'123u);
  ASSERT_TRUE(birth.has_seq());
  EXPECT_EQ(birth.seq(), 0u);
  ASSERT_EQ(birth.metrics_size(), 4);
  const auto& bd = birth.metrics(0);
  EXPECT_EQ(bd.name(), "bdSeq");
  EXPECT_FALSE(bd.has_alias());
  EXPECT_EQ(bd.datatype(), 4u);  // Int64
  EXPECT_EQ(bd.long_value(), 3u);
  const auto& rebirth = birth.metrics(1);
  EXPECT_EQ(rebirth.name(), "Node Control/Rebirth");
  EXPECT_FALSE(rebirth.has_alias());
  EXPECT_EQ(rebirth.datatype(), 11u);
  EXPECT_FALSE(rebirth.boolean_value());
  EXPECT_EQ(birth.metrics(2).name(), "a");
  EXPECT_EQ(birth.metrics(2).alias(), 0u);
  // 3 is Int32, from the int32_t schema of metric a.
  EXPECT_EQ(birth.metrics(2).datatype(), 3u);
  EXPECT_EQ(birth.metrics(3).alias(), 1u);
  // Every metric, bdSeq and the rebirth flag included, carries the payload's own timestamp.
  for (const auto& m : birth.metrics()) EXPECT_EQ(m.timestamp(), 1'700'000'000'123u) << m.name();
  EXPECT_EQ(lines, "name: a, alias: 0\nname: b, alias: 1\n");
}

TEST(Sparkplug3Payloads, DeviceBirthAndDataUseTheNodesAliasSpaceAndTheCallersSeqAndClock) {
  NodeDeviceFaker device = device_faker();
  // Starting at 2 continues the node's alias space after its two metrics, so c=2 and s=3.
  device.assign_aliases(2);
  std::string lines;
  const auto bytes = device.birth_payload_at(1000, 1, 0, lines);
  const ProtoPayload birth = decoded(bytes);
  EXPECT_EQ(birth.seq(), 1u);
  ASSERT_EQ(birth.metrics_size(), 2);
  EXPECT_EQ(birth.metrics(0).name(), "c");
  EXPECT_EQ(birth.metrics(0).alias(), 2u);
  EXPECT_EQ(birth.metrics(1).alias(), 3u);
  // A command's alias finds a metric of this device only, the node's or another's not.
  const std::pair<std::uint64_t, std::optional<std::size_t>> by_alias[] = {
      {0, std::nullopt}, {1, std::nullopt}, {2, 0}, {3, 1}, {4, std::nullopt}};
  // Aliases 0 and 1 belong to the node and 4 to nothing, so only 2 and 3 find an index, 0 and 1.
  for (const auto& [alias, index] : by_alias) EXPECT_EQ(device.metric_index_of_alias(alias), index) << alias;

  // The payload carries the seq and timestamp the caller passes. 2, 255 and 0 cover the top of the
  // byte and the value after it wraps.
  for (std::uint8_t seq : {2, 255, 0}) {
    const ProtoPayload data = decoded(device.data_payload_at(2000 + seq, seq));
    EXPECT_EQ(data.seq(), seq);
    EXPECT_EQ(data.timestamp(), 2000u + seq);
    ASSERT_EQ(data.metrics_size(), 2);
    for (const auto& m : data.metrics()) {
      // DATA identifies a metric by alias alone: no name, no datatype.
      EXPECT_FALSE(m.has_name());
      EXPECT_FALSE(m.has_datatype());
      EXPECT_EQ(m.timestamp(), 2000u + seq);
    }
    EXPECT_EQ(data.metrics(0).alias(), 2u);
    // The uint8 value 3 travels in the int_value field.
    EXPECT_EQ(data.metrics(0).int_value(), 3u);
    EXPECT_EQ(data.metrics(1).alias(), 3u);
    EXPECT_EQ(data.metrics(1).string_value(), "x");
  }
}

TEST(Sparkplug3Payloads, AWrittenValueStaysInDataAndBirthsUntilTheNextWrite) {
  NodeDeviceFaker device = device_faker();
  device.assign_aliases(0);
  ASSERT_EQ(device.metric_index("s"), 1u);
  ASSERT_EQ(device.metric_index_of_alias(0), 0u);
  EXPECT_EQ(device.metric_index("nope"), std::nullopt);
  // 5 is UInt8, for metric c.
  EXPECT_EQ(device.metric_datatype(0), 5u);  // UInt8
  // Writes a value to metric index 1; it replaces the generated value in every DATA and birth
  // until the next write to that metric.
  device.write_value(1, WrittenValue(std::string("written")));
  for (int round = 0; round < 2; ++round) {
    const ProtoPayload data = decoded(device.data_payload_at(1, 1));
    EXPECT_EQ(data.metrics(1).string_value(), "written");
    EXPECT_EQ(data.metrics(0).int_value(), 3u);  // the other metric goes on as generated
  }
  std::string lines;
  const auto bytes = device.birth_payload_at(1, 0, 0, lines);
  EXPECT_EQ(decoded(bytes).metrics(1).string_value(), "written");
  device.write_value(1, WrittenValue(std::string("again")));
  EXPECT_EQ(decoded(device.data_payload_at(1, 1)).metrics(1).string_value(), "again");
}

TEST(Sparkplug3Payloads, DeathsAndTheEchoOfAWrite) {
  // node_death takes the timestamp and the bdSeq. The payload has no seq and holds one bdSeq
  // metric, identified by name and not by alias.
  const ProtoPayload ndeath = decoded(node_death(1234, 7));
  EXPECT_EQ(ndeath.timestamp(), 1234u);
  EXPECT_FALSE(ndeath.has_seq());
  ASSERT_EQ(ndeath.metrics_size(), 1);
  EXPECT_EQ(ndeath.metrics(0).name(), "bdSeq");
  EXPECT_FALSE(ndeath.metrics(0).has_alias());
  EXPECT_EQ(ndeath.metrics(0).datatype(), 4u);
  EXPECT_EQ(ndeath.metrics(0).long_value(), 7u);
  EXPECT_EQ(ndeath.metrics(0).timestamp(), 1234u);

  // A device death carries the given seq and no metrics.
  const ProtoPayload ddeath = decoded(device_death(1234, 9));
  EXPECT_EQ(ddeath.seq(), 9u);
  EXPECT_EQ(ddeath.timestamp(), 1234u);
  EXPECT_EQ(ddeath.metrics_size(), 0);

  // The echo of a write takes the timestamp, seq, alias and value, and carries the metric by alias
  // only.
  const ProtoPayload echo = decoded(written_data(1234, 10, 5, WrittenValue(2.5)));
  EXPECT_EQ(echo.seq(), 10u);
  ASSERT_EQ(echo.metrics_size(), 1);
  EXPECT_EQ(echo.metrics(0).alias(), 5u);
  EXPECT_FALSE(echo.metrics(0).has_name());
  EXPECT_FALSE(echo.metrics(0).has_datatype());
  EXPECT_EQ(echo.metrics(0).double_value(), 2.5);
  EXPECT_EQ(echo.metrics(0).timestamp(), 1234u);
}

TEST(Sparkplug3Payloads, SeqRestartsAtEveryBirthAndBdSeqCountsConnects) {
  MessageSequence seq;
  EXPECT_EQ(seq.birth(), 0);
  // next() counts from 1 and wraps at 256: call 256 gives 0 and call 300 gives 44. birth() then
  // starts again at 0.
  for (int i = 1; i <= 300; ++i) EXPECT_EQ(seq.next(), i % 256) << i;
  EXPECT_EQ(seq.birth(), 0);
  EXPECT_EQ(seq.next(), 1);

  BirthDeathSequence bdseq;
  for (int i = 0; i < 258; ++i) {
    // Each connect takes the next bdSeq, 0 through 255 and then 0 and 1 again, and current()
    // repeats the last one handed out.
    EXPECT_EQ(bdseq.next_connect(), i % 256) << i;
    EXPECT_EQ(bdseq.current(), i % 256);
  }
}

TEST(Sparkplug3Payloads, ClockIsUtcMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The value is taken after before, so it can only be equal or greater. The one-second bound
  // allows for a slow machine.
  const auto now = static_cast<std::int64_t>(utc_now_ms());
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1000);
}

}  // namespace
}  // namespace radaz_ivozo::sparkplug3
