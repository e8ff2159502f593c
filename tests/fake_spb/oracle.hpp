#pragma once

// Decoding our payload bytes with libprotobuf, generated from our own copy of the standard
// schema: an encoder that is independent of the one under test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sparkplug_b.pb.h"

namespace radaz_ivozo::test_support {

using ProtoPayload = org::eclipse::tahu::protobuf::Payload;
using ProtoMetric = org::eclipse::tahu::protobuf::Payload::Metric;

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> serialize(const google::protobuf::MessageLite& message) {
  std::string s = message.SerializeAsString();
  return {s.begin(), s.end()};
}

// Parses bytes as a Payload and checks that libprotobuf, serialising what it parsed, gives
// the same bytes back: every field in order, nothing unknown, nothing lost.
inline ProtoPayload decode(const std::vector<std::uint8_t>& bytes) {
  ProtoPayload payload;
  EXPECT_TRUE(payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      << hex(bytes);
  EXPECT_EQ(hex(serialize(payload)), hex(bytes));
  return payload;
}

}  // namespace radaz_ivozo::test_support
