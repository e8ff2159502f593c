// Command payloads built with libprotobuf (independent of the decoder under test), and
// bytes that are not a payload at all.

#include "sparkplug3/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sparkplug_b.pb.h"

namespace radaz_ivozo::sparkplug3 {
namespace {

using ProtoPayload = org::eclipse::tahu::protobuf::Payload;
using fake_spb::WrittenValue;

// The range constructor copies every byte of protobuf's string, zero bytes included.
std::vector<std::uint8_t> bytes_of(const ProtoPayload& payload) {
  const std::string s = payload.SerializeAsString();
  return {s.begin(), s.end()};
}

TEST(Command, DecodesNameAliasDatatypeAndEveryScalarValue) {
  ProtoPayload payload;
  payload.set_timestamp(1);
  payload.set_seq(4);
  auto* rebirth = payload.add_metrics();
  rebirth->set_name("Node Control/Rebirth");
  rebirth->set_datatype(11);
  rebirth->set_boolean_value(true);
  // A uint32 pattern that is a negative Int8 in two's complement. The expected value keeps the raw
  // 32 bits, and with neither name nor alias both come back as nullopt.
  payload.add_metrics()->set_int_value(0xFFFFFF80u);  // no name, no alias
  auto* by_alias = payload.add_metrics();
  by_alias->set_alias(7);
  // The expected CommandMetric has no slot for a metric's timestamp. This field must be passed
  // over without disturbing the alias or the value.
  by_alias->set_timestamp(99);
  by_alias->set_long_value(1ull << 40);
  payload.add_metrics()->set_float_value(1.5f);
  payload.add_metrics()->set_double_value(-2.25);
  auto* text = payload.add_metrics();
  text->set_name("t");
  text->set_string_value("hello");
  auto* null = payload.add_metrics();
  null->set_name("n");
  null->set_is_null(true);
  // A bytes value is not a scalar a command writes. It decodes to OtherValue{} rather than to an
  // error, and the metrics after it are still read.
  payload.add_metrics()->set_bytes_value("xy");
  auto* with_properties = payload.add_metrics();
  with_properties->set_name("p");
  // The properties set must be skipped whole, leaving only the int value 3 in the result.
  with_properties->mutable_properties()->add_keys("Quality");
  with_properties->set_int_value(3);

  auto metrics = decode_command(bytes_of(payload));
  ASSERT_TRUE(metrics.has_value()) << metrics.error().to_line();
  // Each entry is name, alias, datatype, the is_null flag, then the value; the null metric carries
  // std::monostate.
  const std::vector<CommandMetric> expected = {
      {"Node Control/Rebirth", std::nullopt, 11u, false, WrittenValue(true)},
      {std::nullopt, std::nullopt, std::nullopt, false, WrittenValue(0xFFFFFF80u)},
      {std::nullopt, 7u, std::nullopt, false, WrittenValue(std::uint64_t{1} << 40)},
      {std::nullopt, std::nullopt, std::nullopt, false, WrittenValue(1.5f)},
      {std::nullopt, std::nullopt, std::nullopt, false, WrittenValue(-2.25)},
      {"t", std::nullopt, std::nullopt, false, WrittenValue(std::string("hello"))},
      {"n", std::nullopt, std::nullopt, true, std::monostate{}},
      {std::nullopt, std::nullopt, std::nullopt, false, OtherValue{}},
      {"p", std::nullopt, std::nullopt, false, WrittenValue(3u)},
  };
  ASSERT_EQ(metrics->size(), expected.size());
  // The metrics are compared one by one, and the streamed index names the first metric that
  // differs.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE((*metrics)[i] == expected[i]) << i;
}

// No bytes means no metrics, not an error.
TEST(Command, EmptyPayloadHasNoMetrics) {
  auto metrics = decode_command({});
  ASSERT_TRUE(metrics.has_value());
  EXPECT_TRUE(metrics->empty());
}

TEST(Command, GarbageIsAnErrorNeverAReadBeyondTheBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Every offset is a position in the whole input. The two nested cases report byte 2, not the
  // start of the metric's own bytes.
  const Case cases[] = {
      {"text", {'r', 'e', 'b', 'i', 'r', 't', 'h'}, "invalid command payload: length beyond the payload at byte 0"},
      {"field number 0", {0x00, 0x01}, "invalid command payload: invalid field number at byte 0"},
      {"truncated varint", {0x08, 0x80}, "invalid command payload: truncated varint at byte 0"},
      {"metric longer than the payload", {0x12, 0x05, 0x08}, "invalid command payload: length beyond the payload at byte 0"},
      {"group wire type", {0x0B}, "invalid command payload: unsupported wire type 3 at byte 0"},
      {"bad field inside a metric", {0x12, 0x02, 0x0A, 0x09}, "invalid command payload: length beyond the payload at byte 2"},
      {"truncated double", {0x12, 0x03, 0x69, 0x00, 0x00}, "invalid command payload: truncated fixed-size value at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto metrics = decode_command(c.bytes);
    // ASSERT_FALSE returns from the whole test, so one case that decodes ends the loop before the
    // later cases run.
    ASSERT_FALSE(metrics.has_value());
    EXPECT_EQ(metrics.error().to_line(), c.message);
  }
}

TEST(Command, ValuesFitTheFieldAndRangeOfTheirDatatype) {
  struct Case {
    WrittenValue value;
    std::uint32_t datatype;
    bool fits;
  };
  const Case cases[] = {
      {WrittenValue(0xFFFFFF80u), 1, true},     // Int8 -128, sign-extended
      {WrittenValue(128u), 1, false},           // beyond Int8
      {WrittenValue(0xFFFFFF7Fu), 1, false},    // -129, below Int8
      {WrittenValue(0xFFFF8000u), 2, true},     // Int16 -32768
      {WrittenValue(0xFFFF7FFFu), 2, false},    // below Int16
      {WrittenValue(0xFFFFFFFFu), 3, true},     // Int32 -1
      {WrittenValue(255u), 5, true},            // UInt8
      {WrittenValue(256u), 5, false},
      {WrittenValue(65535u), 6, true},          // UInt16
      {WrittenValue(std::uint64_t{5}), 4, true},  // Int64
      {WrittenValue(5u), 4, false},             // an Int64 in the 32-bit field
      {WrittenValue(std::uint64_t{0xFFFFFFFFu}), 7, true},  // UInt32 at its top
      {WrittenValue(std::uint64_t{1} << 32), 7, false},  // beyond UInt32
      {WrittenValue(std::uint64_t{1} << 63), 8, true},   // UInt64
      {WrittenValue(std::uint64_t{1}), 13, true},        // DateTime
      {WrittenValue(1.0f), 9, true},
      {WrittenValue(1.0), 9, false},            // a double for a Float
      {WrittenValue(1.0), 10, true},
      {WrittenValue(true), 11, true},
      {WrittenValue(1u), 11, false},            // an int for a Boolean
      {WrittenValue(std::string("x")), 12, true},
      {WrittenValue(std::string("x")), 14, true},  // Text
      {WrittenValue(std::string("x")), 15, false},  // UUID: no scalar a command writes
      {WrittenValue(std::string("x")), 0, false},  // Unknown
  };
  // The trace names a failing case by its datatype and the index of the value's variant
  // alternative. A value that fits in range but sits in the wrong alternative, as 5u for Int64,
  // must still be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "datatype " << c.datatype << ", value index " << c.value.index());
    EXPECT_EQ(fits_datatype(c.value, c.datatype), c.fits);
  }
}

}  // namespace
}  // namespace radaz_ivozo::sparkplug3
