#include <bit>
#include <cassert>
#include <cstring>
#include <utility>
#include <variant>

#include "fake_spb/pb/fields.hpp"
#include "fake_spb/pb/payload.hpp"
#include "lib/varint.hpp"

// Two passes: the exact size of the whole payload, then the bytes, written from the end of
// the buffer towards its start (last field first). Writing backwards means that a nested
// message's length is known, as the distance written, when its length prefix is due, so no
// message is ever sized twice; the bytes still come out in ascending field order.

namespace radaz_ivozo::fake_spb::pb {

namespace {

using namespace payload;
using namespace fields;

// Every field number of the message set is below 2048, so a tag takes one or two bytes.
constexpr std::size_t tag_size(std::uint32_t field) { return field < 16 ? 1 : 2; }

constexpr std::size_t len_size(std::uint32_t field, std::size_t length) {
  return tag_size(field) + varint_size(length) + length;
}

template <class T>
std::size_t varint_field_size(std::uint32_t field, const std::optional<T>& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? tag_size(field) + 1 : 0;
  } else {
    return v ? tag_size(field) + varint_size(static_cast<std::uint64_t>(*v)) : 0;
  }
}

std::size_t string_field_size(std::uint32_t field, const std::optional<std::string_view>& s) {
  return s ? len_size(field, s->size()) : 0;
}

// ---- sizes ----

std::size_t body_size(const MetaData& m);
std::size_t body_size(const PropertyValue& m);
std::size_t body_size(const PropertySet& m);
std::size_t body_size(const PropertySetList& m);
std::size_t body_size(const DataSet::DataSetValue& m);
std::size_t body_size(const DataSet::Row& m);
std::size_t body_size(const DataSet& m);
std::size_t body_size(const Template::Parameter& m);
std::size_t body_size(const Template& m);
std::size_t body_size(const Metric& m);

template <class M>
std::size_t message_field_size(std::uint32_t field, const M& m) {
  return len_size(field, body_size(m));
}

template <class M>
std::size_t repeated_size(std::uint32_t field, const std::vector<M>& items) {
  std::size_t n = 0;
  for (const M& m : items) n += message_field_size(field, m);
  return n;
}

std::size_t strings_size(std::uint32_t field, const std::vector<std::string_view>& items) {
  std::size_t n = 0;
  for (std::string_view s : items) n += len_size(field, s.size());
  return n;
}

// The wire type of a value oneof's member, by its type: numbers and flags are varints or fixed,
// the rest (text, bytes, nested messages, extensions) length-delimited.
template <class V>
constexpr Wire wire_of() {
  if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t> || std::is_same_v<V, bool>) {
    return Wire::Varint;
  } else if constexpr (std::is_same_v<V, float>) {
    return Wire::Fixed32;
  } else if constexpr (std::is_same_v<V, double>) {
    return Wire::Fixed64;
  } else {
    return Wire::Len;
  }
}

// The metric stream writes the common six by the table: it and the types agree.
template <std::size_t... I>
constexpr bool common_wires_agree(std::index_sequence<I...>) {
  return ((wire_of<std::variant_alternative_t<I + 1, Metric::Value>>() == kValueWires[I + 1]) && ...);
}
static_assert(common_wires_agree(std::make_index_sequence<ValueIndex::kString>{}));

// The number of a value oneof's member at variant index `index`.
template <std::uint32_t First>
constexpr std::uint32_t oneof_number(std::size_t index) {
  return static_cast<std::uint32_t>(First + index - 1);
}

template <std::uint32_t First, class Variant>
std::size_t oneof_size(const Variant& value) {
  const std::uint32_t number = oneof_number<First>(value.index());
  return std::visit(
      [number](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        const std::uint32_t field = number;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t> ||
                             std::is_same_v<V, bool>) {
          return tag_size(field) + varint_size(v);
        } else if constexpr (std::is_same_v<V, float>) {
          return tag_size(field) + 4;
        } else if constexpr (std::is_same_v<V, double>) {
          return tag_size(field) + 8;
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return len_size(field, v.size());
        } else if constexpr (std::is_same_v<V, BytesView>) {
          return len_size(field, v.data.size());
        } else if constexpr (std::is_empty_v<V>) {  // extension: an empty message
          return len_size(field, 0);
        } else {  // Ref<message>; a null reference stands for the empty message
          return len_size(field, v.message ? body_size(*v.message) : 0);
        }
      },
      value);
}

std::size_t body_size(const MetaData& m) {
  return varint_field_size(kMetaDataIsMultiPart.number, m.is_multi_part) +
         string_field_size(kMetaDataContentType.number, m.content_type) + varint_field_size(kMetaDataSize.number, m.size) +
         varint_field_size(kMetaDataSeq.number, m.seq) + string_field_size(kMetaDataFileName.number, m.file_name) +
         string_field_size(kMetaDataFileType.number, m.file_type) + string_field_size(kMetaDataMd5.number, m.md5) +
         string_field_size(kMetaDataDescription.number, m.description);
}

std::size_t body_size(const PropertyValue& m) {
  return varint_field_size(kPropertyValueType.number, m.type) + varint_field_size(kPropertyValueIsNull.number, m.is_null) +
         oneof_size<kPropertyValueFirst>(m.value);
}

std::size_t body_size(const PropertySet& m) {
  return strings_size(kPropertySetKey.number, m.keys) + repeated_size(kPropertySetValue.number, m.values);
}

std::size_t body_size(const PropertySetList& m) { return repeated_size(kPropertySetListSet.number, m.propertyset); }

std::size_t body_size(const DataSet::DataSetValue& m) { return oneof_size<kDataSetValueFirst>(m.value); }

std::size_t body_size(const DataSet::Row& m) { return repeated_size(kRowElement.number, m.elements); }

std::size_t body_size(const DataSet& m) {
  std::size_t n = varint_field_size(kDataSetNumOfColumns.number, m.num_of_columns) + strings_size(kDataSetColumn.number, m.columns);
  for (std::uint32_t t : m.types) n += tag_size(kDataSetType.number) + varint_size(t);
  return n + repeated_size(kDataSetRow.number, m.rows);
}

std::size_t body_size(const Template::Parameter& m) {
  return string_field_size(kParameterName.number, m.name) + varint_field_size(kParameterType.number, m.type) +
         oneof_size<kParameterValueFirst>(m.value);
}

std::size_t body_size(const Template& m) {
  return string_field_size(kTemplateVersion.number, m.version) + repeated_size(kTemplateMetric.number, m.metrics) +
         repeated_size(kTemplateParameter.number, m.parameters) + string_field_size(kTemplateRef.number, m.template_ref) +
         varint_field_size(kTemplateIsDefinition.number, m.is_definition);
}

std::size_t body_size(const Metric& m) {
  std::size_t n = string_field_size(kMetricName.number, m.name) + varint_field_size(kMetricAlias.number, m.alias) +
                  varint_field_size(kMetricTimestamp.number, m.timestamp) + varint_field_size(kMetricDatatype.number, m.datatype) +
                  varint_field_size(kMetricHistorical.number, m.is_historical) +
                  varint_field_size(kMetricTransient.number, m.is_transient) + varint_field_size(kMetricIsNull.number, m.is_null);
  if (m.metadata) n += message_field_size(kMetricMetadata.number, *m.metadata);
  if (m.properties) n += message_field_size(kMetricProperties.number, *m.properties);
  return n + oneof_size<kMetricValueFirst>(m.value);
}

// ---- bytes, written backwards: every writer takes the current start of what is written
// and returns the new one. The position travels by value, not through memory: byte stores
// may alias anything, and a position kept in memory would be reloaded after each of them.

using Out = std::uint8_t*;

#define PB_INLINE [[gnu::always_inline]] inline

// Start of the buffer being written, for the varint fast path below. Set by encode_to for
// the duration of one call; thread local, so concurrent encodes do not meet.
thread_local const std::uint8_t* t_begin = nullptr;

// The metrics of one payload nearly always share its timestamp: the last metric timestamp
// field written (tag and varint, at most 8 bytes), to be copied rather than encoded again.
struct TimestampField {
  std::uint64_t value = 0;
  std::uint64_t word = 0;  // the field's bytes at the high end of the word
  std::size_t length = 0;  // 0: nothing remembered
};
thread_local TimestampField t_timestamp;

PB_INLINE Out put_tag(Out p, std::uint32_t field, Wire wire) {
  const std::uint32_t t = (field << 3) | static_cast<std::uint32_t>(wire);
  if (t < 0x80) {
    *--p = static_cast<std::uint8_t>(t);
    return p;
  }
  p -= 2;
  p[0] = static_cast<std::uint8_t>(t | 0x80);
  p[1] = static_cast<std::uint8_t>(t >> 7);
  return p;
}

PB_INLINE Out put_raw_varint(Out p, std::uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<std::uint8_t>(v);
    return p;
  }
  const std::size_t n = varint_size(v);
  if constexpr (std::endian::native == std::endian::little) {
    // Timestamps and 64-bit values are 5 to 8 bytes: one store of a whole word instead of a
    // loop over bytes. The word ends at p; the bytes before the varint that it overwrites are
    // not written yet (the buffer fills backwards), so it only needs room before p.
    if (n <= 8 && p - t_begin >= 8) {
      const std::uint64_t w = varint_word(v, n) << (8 * (8 - n));
      std::memcpy(p - 8, &w, 8);
      return p - n;
    }
  }
  p -= n;
  write_varint(p, v);
  return p;
}

PB_INLINE Out put_varint(Out p, std::uint32_t field, std::uint64_t v) {
  return put_tag(put_raw_varint(p, v), field, Wire::Varint);
}

template <class Bits>
Out put_fixed(Out p, std::uint32_t field, Bits bits) {
  p -= sizeof bits;
  // Little endian whatever the host's byte order.
  for (std::size_t i = 0; i < sizeof bits; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return put_tag(p, field, sizeof bits == 4 ? Wire::Fixed32 : Wire::Fixed64);
}

PB_INLINE Out put_length_and_tag(Out p, std::uint32_t field, std::size_t length) {
  return put_tag(put_raw_varint(p, length), field, Wire::Len);
}

// Names, units and short values are mostly under 16 bytes: copied inline with at most two
// overlapping fixed-size moves, without a call into the library's memcpy.
PB_INLINE void copy_bytes(std::uint8_t* dst, const void* data, std::size_t n) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

Out put_bytes(Out p, std::uint32_t field, const void* data, std::size_t n) {
  p -= n;
  copy_bytes(p, data, n);
  return put_length_and_tag(p, field, n);
}

Out put_string(Out p, std::uint32_t field, std::string_view s) {
  return put_bytes(p, field, s.data(), s.size());
}

template <class T>
PB_INLINE Out put_opt_varint(Out p, std::uint32_t field, const std::optional<T>& v) {
  return v ? put_varint(p, field, static_cast<std::uint64_t>(*v)) : p;
}

Out put_opt_string(Out p, std::uint32_t field, const std::optional<std::string_view>& s) {
  return s ? put_string(p, field, *s) : p;
}

Out put_strings(Out p, std::uint32_t field, const std::vector<std::string_view>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) p = put_string(p, field, *it);
  return p;
}

Out write_body(Out p, const MetaData& m);
Out write_body(Out p, const PropertyValue& m);
Out write_body(Out p, const PropertySet& m);
Out write_body(Out p, const PropertySetList& m);
Out write_body(Out p, const DataSet::DataSetValue& m);
Out write_body(Out p, const DataSet::Row& m);
Out write_body(Out p, const DataSet& m);
Out write_body(Out p, const Template::Parameter& m);
Out write_body(Out p, const Template& m);
Out write_body(Out p, const Metric& m);

template <class M>
Out put_message(Out p, std::uint32_t field, const M& m) {
  const Out end = p;
  p = write_body(p, m);
  return put_length_and_tag(p, field, static_cast<std::size_t>(end - p));
}

template <class M>
Out put_repeated(Out p, std::uint32_t field, const std::vector<M>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) p = put_message(p, field, *it);
  return p;
}

template <std::uint32_t First, class Variant>
Out put_oneof(Out p, const Variant& value) {
  const std::uint32_t number = oneof_number<First>(value.index());
  return std::visit(
      [p, number](const auto& v) -> Out {
        using V = std::decay_t<decltype(v)>;
        const std::uint32_t field = number;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return p;
        } else if constexpr (std::is_same_v<V, std::uint32_t> ||
                             std::is_same_v<V, std::uint64_t> || std::is_same_v<V, bool>) {
          return put_varint(p, field, v);
        } else if constexpr (std::is_same_v<V, float>) {
          return put_fixed(p, field, std::bit_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<V, double>) {
          return put_fixed(p, field, std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return put_string(p, field, v);
        } else if constexpr (std::is_same_v<V, BytesView>) {
          return put_bytes(p, field, v.data.data(), v.data.size());
        } else if constexpr (std::is_empty_v<V>) {
          return put_length_and_tag(p, field, 0);
        } else if (v.message == nullptr) {
          return put_length_and_tag(p, field, 0);
        } else {
          return put_message(p, field, *v.message);
        }
      },
      value);
}

// Bodies: fields in descending order, since they are written backwards.
Out write_body(Out p, const MetaData& m) {
  p = put_opt_string(p, kMetaDataDescription.number, m.description);
  p = put_opt_string(p, kMetaDataMd5.number, m.md5);
  p = put_opt_string(p, kMetaDataFileType.number, m.file_type);
  p = put_opt_string(p, kMetaDataFileName.number, m.file_name);
  p = put_opt_varint(p, kMetaDataSeq.number, m.seq);
  p = put_opt_varint(p, kMetaDataSize.number, m.size);
  p = put_opt_string(p, kMetaDataContentType.number, m.content_type);
  return put_opt_varint(p, kMetaDataIsMultiPart.number, m.is_multi_part);
}

Out write_body(Out p, const PropertyValue& m) {
  p = put_oneof<kPropertyValueFirst>(p, m.value);
  p = put_opt_varint(p, kPropertyValueIsNull.number, m.is_null);
  return put_opt_varint(p, kPropertyValueType.number, m.type);
}

Out write_body(Out p, const PropertySet& m) {
  p = put_repeated(p, kPropertySetValue.number, m.values);
  return put_strings(p, kPropertySetKey.number, m.keys);
}

Out write_body(Out p, const PropertySetList& m) { return put_repeated(p, kPropertySetListSet.number, m.propertyset); }

Out write_body(Out p, const DataSet::DataSetValue& m) { return put_oneof<kDataSetValueFirst>(p, m.value); }

Out write_body(Out p, const DataSet::Row& m) { return put_repeated(p, kRowElement.number, m.elements); }

Out write_body(Out p, const DataSet& m) {
  p = put_repeated(p, kDataSetRow.number, m.rows);
  // Unpacked, as the standard schema declares it.
  for (auto it = m.types.rbegin(); it != m.types.rend(); ++it) p = put_varint(p, kDataSetType.number, *it);
  p = put_strings(p, kDataSetColumn.number, m.columns);
  return put_opt_varint(p, kDataSetNumOfColumns.number, m.num_of_columns);
}

Out write_body(Out p, const Template::Parameter& m) {
  p = put_oneof<kParameterValueFirst>(p, m.value);
  p = put_opt_varint(p, kParameterType.number, m.type);
  return put_opt_string(p, kParameterName.number, m.name);
}

Out write_body(Out p, const Template& m) {
  p = put_opt_varint(p, kTemplateIsDefinition.number, m.is_definition);
  p = put_opt_string(p, kTemplateRef.number, m.template_ref);
  p = put_repeated(p, kTemplateParameter.number, m.parameters);
  p = put_repeated(p, kTemplateMetric.number, m.metrics);
  return put_opt_string(p, kTemplateVersion.number, m.version);
}

PB_INLINE Out put_metric_timestamp(Out p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    TimestampField& last = t_timestamp;
    if (p - t_begin >= 8) {
      if (last.length != 0 && last.value == v) {
        std::memcpy(p - 8, &last.word, 8);
        return p - last.length;
      }
      const Out start = put_varint(p, kMetricTimestamp.number, v);
      const auto length = static_cast<std::size_t>(p - start);
      if (length <= 8) {
        last.value = v;
        last.length = length;
        std::memcpy(&last.word, p - 8, 8);
      }
      return start;
    }
  }
  return put_varint(p, kMetricTimestamp.number, v);
}

Out write_body(Out p, const Metric& m) {
  p = put_oneof<kMetricValueFirst>(p, m.value);
  if (m.properties) p = put_message(p, kMetricProperties.number, *m.properties);
  if (m.metadata) p = put_message(p, kMetricMetadata.number, *m.metadata);
  p = put_opt_varint(p, kMetricIsNull.number, m.is_null);
  p = put_opt_varint(p, kMetricTransient.number, m.is_transient);
  p = put_opt_varint(p, kMetricHistorical.number, m.is_historical);
  p = put_opt_varint(p, kMetricDatatype.number, m.datatype);
  if (m.timestamp) p = put_metric_timestamp(p, *m.timestamp);
  p = put_opt_varint(p, kMetricAlias.number, m.alias);
  return put_opt_string(p, kMetricName.number, m.name);
}

Out write_body(Out p, const Payload& m) {
  if (m.body) p = put_bytes(p, kPayloadBody.number, m.body->data.data(), m.body->data.size());
  p = put_opt_string(p, kPayloadUuid.number, m.uuid);
  p = put_opt_varint(p, kPayloadSeq.number, m.seq);
  p = put_repeated(p, kPayloadMetric.number, m.metrics);
  return put_opt_varint(p, kPayloadTimestamp.number, m.timestamp);
}

}  // namespace

std::size_t encoded_size(const payload::Metric& metric) { return body_size(metric); }

std::size_t encoded_size(const Payload& payload) {
  std::size_t n = varint_field_size(kPayloadTimestamp.number, payload.timestamp) +
                  repeated_size(kPayloadMetric.number, payload.metrics) + varint_field_size(kPayloadSeq.number, payload.seq) +
                  string_field_size(kPayloadUuid.number, payload.uuid);
  if (payload.body) n += len_size(kPayloadBody.number, payload.body->data.size());
  return n;
}

namespace {

template <class M>
void encode_message_to(const M& message, std::span<std::uint8_t> out) {
  t_begin = out.data();
  t_timestamp.length = 0;
  [[maybe_unused]] const Out start = write_body(out.data() + out.size(), message);
  t_begin = nullptr;
  // The size pass and the writer disagreeing would be a bug of this file.
  assert(start == out.data());
}

}  // namespace

std::size_t encoded_size(const payload::MetaData& metadata) { return body_size(metadata); }
std::size_t encoded_size(const payload::PropertySet& set) { return body_size(set); }

void encode_to(const Payload& payload, std::span<std::uint8_t> out) {
  encode_message_to(payload, out);
}
void encode_to(const payload::MetaData& metadata, std::span<std::uint8_t> out) {
  encode_message_to(metadata, out);
}
void encode_to(const payload::PropertySet& set, std::span<std::uint8_t> out) {
  encode_message_to(set, out);
}

Bytes encode(const Payload& payload) {
  Bytes bytes(encoded_size(payload));
  encode_to(payload, bytes);
  return bytes;
}

}  // namespace radaz_ivozo::fake_spb::pb
