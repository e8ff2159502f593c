#pragma once

// Field numbers and wire types of the payload message set: the one table that both writers
// read, the generic encoder (encode.cpp) and the metric stream of the data path
// (metric_stream.hpp).

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "fake_spb/pb/payload.hpp"

namespace radaz_ivozo::fake_spb::pb {

enum class Wire : std::uint32_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

struct Field {
  std::uint32_t number;
  Wire wire;

  // The key written before the field's value.
  constexpr std::uint32_t tag() const { return (number << 3) | static_cast<std::uint32_t>(wire); }
};

namespace fields {

inline constexpr Field kPayloadTimestamp{1, Wire::Varint};
inline constexpr Field kPayloadMetric{2, Wire::Len};
inline constexpr Field kPayloadSeq{3, Wire::Varint};
inline constexpr Field kPayloadUuid{4, Wire::Len};
inline constexpr Field kPayloadBody{5, Wire::Len};

inline constexpr Field kMetricName{1, Wire::Len};
inline constexpr Field kMetricAlias{2, Wire::Varint};
inline constexpr Field kMetricTimestamp{3, Wire::Varint};
inline constexpr Field kMetricDatatype{4, Wire::Varint};
inline constexpr Field kMetricHistorical{5, Wire::Varint};
inline constexpr Field kMetricTransient{6, Wire::Varint};
inline constexpr Field kMetricIsNull{7, Wire::Varint};
inline constexpr Field kMetricMetadata{8, Wire::Len};
inline constexpr Field kMetricProperties{9, Wire::Len};

inline constexpr Field kMetaDataIsMultiPart{1, Wire::Varint};
inline constexpr Field kMetaDataContentType{2, Wire::Len};
inline constexpr Field kMetaDataSize{3, Wire::Varint};
inline constexpr Field kMetaDataSeq{4, Wire::Varint};
inline constexpr Field kMetaDataFileName{5, Wire::Len};
inline constexpr Field kMetaDataFileType{6, Wire::Len};
inline constexpr Field kMetaDataMd5{7, Wire::Len};
inline constexpr Field kMetaDataDescription{8, Wire::Len};

inline constexpr Field kPropertyValueType{1, Wire::Varint};
inline constexpr Field kPropertyValueIsNull{2, Wire::Varint};
inline constexpr Field kPropertySetKey{1, Wire::Len};
inline constexpr Field kPropertySetValue{2, Wire::Len};
inline constexpr Field kPropertySetListSet{1, Wire::Len};

inline constexpr Field kDataSetNumOfColumns{1, Wire::Varint};
inline constexpr Field kDataSetColumn{2, Wire::Len};
inline constexpr Field kDataSetType{3, Wire::Varint};  // not packed
inline constexpr Field kDataSetRow{4, Wire::Len};
inline constexpr Field kRowElement{1, Wire::Len};

inline constexpr Field kParameterName{1, Wire::Len};
inline constexpr Field kParameterType{2, Wire::Varint};
inline constexpr Field kTemplateVersion{1, Wire::Len};
inline constexpr Field kTemplateMetric{2, Wire::Len};
inline constexpr Field kTemplateParameter{3, Wire::Len};
inline constexpr Field kTemplateRef{4, Wire::Len};
inline constexpr Field kTemplateIsDefinition{5, Wire::Varint};

// Every value oneof puts its member at variant index i (ValueIndex, and the k* constants of
// its message) in field first + i - 1; these are the first fields of the four oneofs.
inline constexpr std::uint32_t kMetricValueFirst = 10;
inline constexpr std::uint32_t kPropertyValueFirst = 3;
inline constexpr std::uint32_t kDataSetValueFirst = 1;
inline constexpr std::uint32_t kParameterValueFirst = 3;

// The wire types of the members every value oneof starts with, by ValueIndex.
inline constexpr Wire kValueWires[] = {Wire::Varint /* none: nothing written */,
                                       Wire::Varint,  // int_value
                                       Wire::Varint,  // long_value
                                       Wire::Fixed32, // float_value
                                       Wire::Fixed64, // double_value
                                       Wire::Varint,  // boolean_value
                                       Wire::Len};    // string_value
static_assert(std::size(kValueWires) == ValueIndex::kString + 1);

// The field of a oneof member that is one of the common six (ValueIndex::kInt to kString).
constexpr Field value_field(std::uint32_t first, std::size_t index) {
  return {static_cast<std::uint32_t>(first + index - 1), kValueWires[index]};
}

}  // namespace fields

}  // namespace radaz_ivozo::fake_spb::pb
