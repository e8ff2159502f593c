#include <bit>
#include <cassert>
#include <cstring>

#include "fake_spb/pb/payload.hpp"
#include "lib/varint.hpp"

// Two passes: the exact size of the whole payload, then the bytes, written from the end of
// the buffer towards its start (last field first). Writing backwards means that a nested
// message's length is known, as the distance written, when its length prefix is due, so no
// message is ever sized twice; the bytes still come out in ascending field order.

namespace radaz_ivozo::fake_spb::pb {

namespace {

using namespace payload;

enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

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

// A value oneof whose member at variant index i is the field first + i - 1: true of all four
// oneofs of the message set.
template <std::uint32_t First, class Variant>
std::size_t oneof_size(const Variant& value) {
  const auto field = static_cast<std::uint32_t>(First + value.index() - 1);
  return std::visit(
      [field](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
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
  return varint_field_size(1, m.is_multi_part) + string_field_size(2, m.content_type) +
         varint_field_size(3, m.size) + varint_field_size(4, m.seq) +
         string_field_size(5, m.file_name) + string_field_size(6, m.file_type) +
         string_field_size(7, m.md5) + string_field_size(8, m.description);
}

std::size_t body_size(const PropertyValue& m) {
  return varint_field_size(1, m.type) + varint_field_size(2, m.is_null) + oneof_size<3>(m.value);
}

std::size_t body_size(const PropertySet& m) {
  return strings_size(1, m.keys) + repeated_size(2, m.values);
}

std::size_t body_size(const PropertySetList& m) { return repeated_size(1, m.propertyset); }

std::size_t body_size(const DataSet::DataSetValue& m) { return oneof_size<1>(m.value); }

std::size_t body_size(const DataSet::Row& m) { return repeated_size(1, m.elements); }

std::size_t body_size(const DataSet& m) {
  std::size_t n = varint_field_size(1, m.num_of_columns) + strings_size(2, m.columns);
  for (std::uint32_t t : m.types) n += tag_size(3) + varint_size(t);
  return n + repeated_size(4, m.rows);
}

std::size_t body_size(const Template::Parameter& m) {
  return string_field_size(1, m.name) + varint_field_size(2, m.type) + oneof_size<3>(m.value);
}

std::size_t body_size(const Template& m) {
  return string_field_size(1, m.version) + repeated_size(2, m.metrics) +
         repeated_size(3, m.parameters) + string_field_size(4, m.template_ref) +
         varint_field_size(5, m.is_definition);
}

std::size_t body_size(const Metric& m) {
  std::size_t n = string_field_size(1, m.name) + varint_field_size(2, m.alias) +
                  varint_field_size(3, m.timestamp) + varint_field_size(4, m.datatype) +
                  varint_field_size(5, m.is_historical) + varint_field_size(6, m.is_transient) +
                  varint_field_size(7, m.is_null);
  if (m.metadata) n += message_field_size(8, *m.metadata);
  if (m.properties) n += message_field_size(9, *m.properties);
  return n + oneof_size<10>(m.value);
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
  const std::uint32_t t = (field << 3) | wire;
  if (t < 0x80) {
    *--p = static_cast<std::uint8_t>(t);
    return p;
  }
  p -= 2;
  p[0] = static_cast<std::uint8_t>(t | 0x80);
  p[1] = static_cast<std::uint8_t>(t >> 7);
  return p;
}

// v's 7-bit groups spread over the bytes of a word, with the continuation bit on all bytes
// but the last of the n that the varint takes (v < 2^56, so n <= 8).
PB_INLINE std::uint64_t varint_word(std::uint64_t v, std::size_t n) {
  const std::uint64_t w = (v & 0x7f) | ((v << 1) & 0x7f00) | ((v << 2) & 0x7f0000) |
                          ((v << 3) & 0x7f000000) | ((v << 4) & 0x7f00000000) |
                          ((v << 5) & 0x7f0000000000) | ((v << 6) & 0x7f000000000000) |
                          ((v << 7) & 0x7f00000000000000);
  return w | (0x8080808080808080ull & ((std::uint64_t{1} << (8 * (n - 1))) - 1));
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
  return put_tag(put_raw_varint(p, v), field, kVarint);
}

template <class Bits>
Out put_fixed(Out p, std::uint32_t field, Bits bits) {
  p -= sizeof bits;
  // Little endian whatever the host's byte order.
  for (std::size_t i = 0; i < sizeof bits; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return put_tag(p, field, sizeof bits == 4 ? kFixed32 : kFixed64);
}

PB_INLINE Out put_length_and_tag(Out p, std::uint32_t field, std::size_t length) {
  return put_tag(put_raw_varint(p, length), field, kLen);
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
  const auto field = static_cast<std::uint32_t>(First + value.index() - 1);
  return std::visit(
      [p, field](const auto& v) -> Out {
        using V = std::decay_t<decltype(v)>;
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
  p = put_opt_string(p, 8, m.description);
  p = put_opt_string(p, 7, m.md5);
  p = put_opt_string(p, 6, m.file_type);
  p = put_opt_string(p, 5, m.file_name);
  p = put_opt_varint(p, 4, m.seq);
  p = put_opt_varint(p, 3, m.size);
  p = put_opt_string(p, 2, m.content_type);
  return put_opt_varint(p, 1, m.is_multi_part);
}

Out write_body(Out p, const PropertyValue& m) {
  p = put_oneof<3>(p, m.value);
  p = put_opt_varint(p, 2, m.is_null);
  return put_opt_varint(p, 1, m.type);
}

Out write_body(Out p, const PropertySet& m) {
  p = put_repeated(p, 2, m.values);
  return put_strings(p, 1, m.keys);
}

Out write_body(Out p, const PropertySetList& m) { return put_repeated(p, 1, m.propertyset); }

Out write_body(Out p, const DataSet::DataSetValue& m) { return put_oneof<1>(p, m.value); }

Out write_body(Out p, const DataSet::Row& m) { return put_repeated(p, 1, m.elements); }

Out write_body(Out p, const DataSet& m) {
  p = put_repeated(p, 4, m.rows);
  // Unpacked, as the standard schema declares it.
  for (auto it = m.types.rbegin(); it != m.types.rend(); ++it) p = put_varint(p, 3, *it);
  p = put_strings(p, 2, m.columns);
  return put_opt_varint(p, 1, m.num_of_columns);
}

Out write_body(Out p, const Template::Parameter& m) {
  p = put_oneof<3>(p, m.value);
  p = put_opt_varint(p, 2, m.type);
  return put_opt_string(p, 1, m.name);
}

Out write_body(Out p, const Template& m) {
  p = put_opt_varint(p, 5, m.is_definition);
  p = put_opt_string(p, 4, m.template_ref);
  p = put_repeated(p, 3, m.parameters);
  p = put_repeated(p, 2, m.metrics);
  return put_opt_string(p, 1, m.version);
}

PB_INLINE Out put_metric_timestamp(Out p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    TimestampField& last = t_timestamp;
    if (p - t_begin >= 8) {
      if (last.length != 0 && last.value == v) {
        std::memcpy(p - 8, &last.word, 8);
        return p - last.length;
      }
      const Out start = put_varint(p, 3, v);
      const auto length = static_cast<std::size_t>(p - start);
      if (length <= 8) {
        last.value = v;
        last.length = length;
        std::memcpy(&last.word, p - 8, 8);
      }
      return start;
    }
  }
  return put_varint(p, 3, v);
}

Out write_body(Out p, const Metric& m) {
  p = put_oneof<10>(p, m.value);
  if (m.properties) p = put_message(p, 9, *m.properties);
  if (m.metadata) p = put_message(p, 8, *m.metadata);
  p = put_opt_varint(p, 7, m.is_null);
  p = put_opt_varint(p, 6, m.is_transient);
  p = put_opt_varint(p, 5, m.is_historical);
  p = put_opt_varint(p, 4, m.datatype);
  if (m.timestamp) p = put_metric_timestamp(p, *m.timestamp);
  p = put_opt_varint(p, 2, m.alias);
  return put_opt_string(p, 1, m.name);
}

Out write_body(Out p, const Payload& m) {
  if (m.body) p = put_bytes(p, 5, m.body->data.data(), m.body->data.size());
  p = put_opt_string(p, 4, m.uuid);
  p = put_opt_varint(p, 3, m.seq);
  p = put_repeated(p, 2, m.metrics);
  return put_opt_varint(p, 1, m.timestamp);
}

}  // namespace

std::size_t encoded_size(const payload::Metric& metric) { return body_size(metric); }

std::size_t encoded_size(const Payload& payload) {
  std::size_t n = varint_field_size(1, payload.timestamp) + repeated_size(2, payload.metrics) +
                  varint_field_size(3, payload.seq) + string_field_size(4, payload.uuid);
  if (payload.body) n += len_size(5, payload.body->data.size());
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
