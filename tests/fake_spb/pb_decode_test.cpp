#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fake_spb/pb/decode.hpp"
#include "oracle.hpp"

// Decoding bytes from outside: what libprotobuf accepts we accept (wire-type leniency,
// packed lists, repeated singular fields), and what it rejects is an error naming the byte,
// never a crash. The full message set against libprotobuf is in pb_encode_test.cpp.

namespace radaz_ivozo::test_support {
namespace {

namespace pb = radaz_ivozo::fake_spb::pb;
using pb::payload::Metric;

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

TEST(PbDecode, MalformedBytesNameWhatAndWhere) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::string error;
  };
  const Case cases[] = {
      {"key cut short", bytes({0x08, 0x01, 0x80}), "invalid payload: truncated or malformed field key at byte 2"},
      {"field number 0", bytes({0x00, 0x01}), "invalid payload: invalid field number at byte 0"},
      {"varint cut short", bytes({0x18, 0xff}), "invalid payload: truncated varint at byte 0"},
      {"eleven-byte varint", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "invalid payload: truncated varint at byte 0"},
      {"fixed64 cut short", bytes({0x09, 1, 2, 3}), "invalid payload: truncated fixed-size value at byte 0"},
      {"length beyond the end", bytes({0x12, 0x05, 0x08}), "invalid payload: length beyond the payload at byte 0"},
      {"group", bytes({0x13}), "invalid payload: unsupported wire type 3 at byte 0"},
      {"wire type 7", bytes({0x0f}), "invalid payload: unsupported wire type 7 at byte 0"},
      // metric at 2 -> metadata at 4 -> a seq key at 6 whose varint is cut short
      {"deep failure names its byte in the payload", bytes({0x08, 0x00, 0x12, 0x04, 0x42, 0x02, 0x20, 0x80}),
       "invalid payload: truncated varint at byte 6"},
      // metric at 0 -> data set at 2 -> packed types at 5, whose one varint is cut short
      {"packed types cut short", bytes({0x12, 0x06, 0x8a, 0x01, 0x03, 0x1a, 0x01, 0x80}),
       "invalid payload: truncated packed varint at byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DecodedPayload out;
    auto r = pb::decode(c.input, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    ProtoPayload proto;
    EXPECT_FALSE(proto.ParseFromArray(c.input.data(), static_cast<int>(c.input.size())))
        << "libprotobuf accepts what we reject";
  }
}

TEST(PbDecode, ReadsWhatLibprotobufReadsAlthoughWeNeverWriteIt) {
  // A metric whose alias comes as a fixed32 (unknown to us: skipped), whose value is given
  // twice (the last wins), and an unknown field 99 in the payload.
  pb::DecodedPayload out;
  ASSERT_TRUE(pb::decode(bytes({0x12, 0x09, 0x15, 1, 2, 3, 4, 0x50, 0x07, 0x58, 0x08, 0x98, 0x06, 0x01}), out));
  ASSERT_EQ(out.payload.metrics.size(), 1u);
  const Metric& m = out.payload.metrics[0];
  EXPECT_FALSE(m.alias.has_value());
  ASSERT_EQ(m.value.index(), Metric::kLong);
  EXPECT_EQ(std::get<Metric::kLong>(m.value), 8u);

  // The data set's types packed, as another writer may send them.
  ASSERT_TRUE(pb::decode(bytes({0x12, 0x08, 0x8a, 0x01, 0x05, 0x1a, 0x03, 0x03, 0xac, 0x02}), out));
  ASSERT_EQ(out.payload.metrics.size(), 1u);
  const auto& set = *std::get<Metric::kDataSet>(out.payload.metrics[0].value);
  EXPECT_EQ(set.types, (std::vector<std::uint32_t>{3, 300}));

  // A metadata given twice merges, as protobuf merges a message field.
  ASSERT_TRUE(pb::decode(bytes({0x12, 0x08, 0x42, 0x02, 0x18, 0x05, 0x42, 0x02, 0x20, 0x06}), out));
  ASSERT_TRUE(out.payload.metrics[0].metadata.has_value());
  EXPECT_EQ(out.payload.metrics[0].metadata->size, 5u);
  EXPECT_EQ(out.payload.metrics[0].metadata->seq, 6u);
}

TEST(PbDecode, NestingIsBounded) {
  // Templates in metrics in templates: a few levels are real, forty are an attack on the stack.
  auto nested = [](int levels) {
    ProtoPayload p;
    auto* metric = p.add_metrics();
    for (int i = 0; i < levels; ++i) metric = metric->mutable_template_value()->add_metrics();
    return serialize(p);
  };
  pb::DecodedPayload out;
  const auto shallow = nested(5);
  EXPECT_TRUE(pb::decode(shallow, out).has_value());
  const auto deep = nested(40);
  auto r = pb::decode(deep, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("nested too deeply"), std::string::npos) << r.error().message();
}

// Random bytes and valid payloads with bytes flipped or cut: a result or an error, never a
// crash, and an error whenever libprotobuf rejects them too. (We may refuse the odd encoding
// it tolerates, such as a group.)
TEST(PbDecode, HostileBytesNeverCrashAndAgreeWithLibprotobuf) {
  ProtoPayload seed;
  seed.set_timestamp(1700000000000);
  seed.set_seq(3);
  for (int i = 0; i < 3; ++i) {
    auto* m = seed.add_metrics();
    m->set_name("m" + std::to_string(i));
    m->set_alias(i);
    m->set_datatype(9);
    m->set_float_value(1.5f);
    m->mutable_properties()->add_keys("k");
    m->mutable_properties()->add_values()->set_string_value("v");
  }
  seed.add_metrics()->mutable_dataset_value()->add_rows()->add_elements()->set_int_value(1);
  const auto valid = serialize(seed);

  std::mt19937 rng(28);
  pb::DecodedPayload out;
  for (int round = 0; round < 20'000; ++round) {
    std::vector<std::uint8_t> input;
    switch (round % 3) {
      case 0:
        input.resize(rng() % 64);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        input = valid;
        for (int flips = 1 + rng() % 4; flips > 0; --flips) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
        break;
      default:
        input.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(rng() % valid.size()));
        break;
    }
    const bool ours = pb::decode(input, out).has_value();
    ProtoPayload proto;
    const bool theirs = proto.ParseFromArray(input.data(), static_cast<int>(input.size()));
    if (ours && !theirs) FAIL() << "we accept: " << hex(input);
    EXPECT_EQ(pb::count_metrics(input).has_value() || !ours, true);
    if (ours) {
      EXPECT_EQ(pb::count_metrics(input), out.payload.metrics.size()) << hex(input);
    }
  }
}

TEST(PbDecode, CountsMetrics) {
  EXPECT_EQ(pb::count_metrics(bytes({0x08, 0x01, 0x12, 0x00, 0x12, 0x02, 0x08, 0x00, 0x18, 0x05})), 2u);
  EXPECT_EQ(pb::count_metrics({}), 0u);
  EXPECT_FALSE(pb::count_metrics(bytes({0x12, 0x05})).has_value());
}

}  // namespace
}  // namespace radaz_ivozo::test_support
