#include <bit>
#include <cstring>

#include "fake_spb/pb/payload.hpp"
#include "lib/varint.hpp"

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
  return v ? tag_size(field) + varint_size(static_cast<std::uint64_t>(*v)) : 0;
}

std::size_t string_field_size(std::uint32_t field, const std::optional<std::string_view>& s) {
  return s ? len_size(field, s->size()) : 0;
}

std::uint8_t* put_tag(std::uint8_t* p, std::uint32_t field, Wire wire) {
  return write_varint(p, (static_cast<std::uint64_t>(field) << 3) | wire);
}

std::uint8_t* put_varint(std::uint8_t* p, std::uint32_t field, std::uint64_t v) {
  return write_varint(put_tag(p, field, kVarint), v);
}

// Little endian whatever the host's byte order.
template <class Bits>
std::uint8_t* put_le(std::uint8_t* p, Bits bits) {
  for (std::size_t i = 0; i < sizeof bits; ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
  return p;
}

std::uint8_t* put_bytes(std::uint8_t* p, std::uint32_t field, const void* data, std::size_t n) {
  p = write_varint(put_tag(p, field, kLen), n);
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

std::uint8_t* put_string(std::uint8_t* p, std::uint32_t field, std::string_view s) {
  return put_bytes(p, field, s.data(), s.size());
}

template <class T>
std::uint8_t* put_opt_varint(std::uint8_t* p, std::uint32_t field, const std::optional<T>& v) {
  return v ? put_varint(p, field, static_cast<std::uint64_t>(*v)) : p;
}

std::uint8_t* put_opt_string(std::uint8_t* p, std::uint32_t field,
                             const std::optional<std::string_view>& s) {
  return s ? put_string(p, field, *s) : p;
}

// Message bodies (without tag and length). Declared first: Metric and Template, and
// PropertyValue and PropertySet, nest in each other.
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

std::uint8_t* write_body(std::uint8_t* p, const MetaData& m);
std::uint8_t* write_body(std::uint8_t* p, const PropertyValue& m);
std::uint8_t* write_body(std::uint8_t* p, const PropertySet& m);
std::uint8_t* write_body(std::uint8_t* p, const PropertySetList& m);
std::uint8_t* write_body(std::uint8_t* p, const DataSet::DataSetValue& m);
std::uint8_t* write_body(std::uint8_t* p, const DataSet::Row& m);
std::uint8_t* write_body(std::uint8_t* p, const DataSet& m);
std::uint8_t* write_body(std::uint8_t* p, const Template::Parameter& m);
std::uint8_t* write_body(std::uint8_t* p, const Template& m);
std::uint8_t* write_body(std::uint8_t* p, const Metric& m);

template <class M>
std::size_t message_field_size(std::uint32_t field, const M& m) {
  return len_size(field, body_size(m));
}

template <class M>
std::uint8_t* put_message(std::uint8_t* p, std::uint32_t field, const M& m) {
  p = write_varint(put_tag(p, field, kLen), body_size(m));
  return write_body(p, m);
}

template <class M>
std::size_t repeated_size(std::uint32_t field, const std::vector<M>& items) {
  std::size_t n = 0;
  for (const M& m : items) n += message_field_size(field, m);
  return n;
}

template <class M>
std::uint8_t* put_repeated(std::uint8_t* p, std::uint32_t field, const std::vector<M>& items) {
  for (const M& m : items) p = put_message(p, field, m);
  return p;
}

std::size_t strings_size(std::uint32_t field, const std::vector<std::string_view>& items) {
  std::size_t n = 0;
  for (std::string_view s : items) n += len_size(field, s.size());
  return n;
}

std::uint8_t* put_strings(std::uint8_t* p, std::uint32_t field,
                          const std::vector<std::string_view>& items) {
  for (std::string_view s : items) p = put_string(p, field, s);
  return p;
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

template <std::uint32_t First, class Variant>
std::uint8_t* put_oneof(std::uint8_t* p, const Variant& value) {
  const auto field = static_cast<std::uint32_t>(First + value.index() - 1);
  return std::visit(
      [field, p](const auto& v) -> std::uint8_t* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return p;
        } else if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t> ||
                             std::is_same_v<V, bool>) {
          return put_varint(p, field, v);
        } else if constexpr (std::is_same_v<V, float>) {
          return put_le(put_tag(p, field, kFixed32), std::bit_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<V, double>) {
          return put_le(put_tag(p, field, kFixed64), std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return put_string(p, field, v);
        } else if constexpr (std::is_same_v<V, BytesView>) {
          return put_bytes(p, field, v.data.data(), v.data.size());
        } else if constexpr (std::is_empty_v<V>) {
          return write_varint(put_tag(p, field, kLen), 0);
        } else {
          if (v.message == nullptr) return write_varint(put_tag(p, field, kLen), 0);
          return put_message(p, field, *v.message);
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

std::uint8_t* write_body(std::uint8_t* p, const MetaData& m) {
  p = put_opt_varint(p, 1, m.is_multi_part);
  p = put_opt_string(p, 2, m.content_type);
  p = put_opt_varint(p, 3, m.size);
  p = put_opt_varint(p, 4, m.seq);
  p = put_opt_string(p, 5, m.file_name);
  p = put_opt_string(p, 6, m.file_type);
  p = put_opt_string(p, 7, m.md5);
  return put_opt_string(p, 8, m.description);
}

std::size_t body_size(const PropertyValue& m) {
  return varint_field_size(1, m.type) + varint_field_size(2, m.is_null) + oneof_size<3>(m.value);
}

std::uint8_t* write_body(std::uint8_t* p, const PropertyValue& m) {
  p = put_opt_varint(p, 1, m.type);
  p = put_opt_varint(p, 2, m.is_null);
  return put_oneof<3>(p, m.value);
}

std::size_t body_size(const PropertySet& m) {
  return strings_size(1, m.keys) + repeated_size(2, m.values);
}

std::uint8_t* write_body(std::uint8_t* p, const PropertySet& m) {
  p = put_strings(p, 1, m.keys);
  return put_repeated(p, 2, m.values);
}

std::size_t body_size(const PropertySetList& m) { return repeated_size(1, m.propertyset); }

std::uint8_t* write_body(std::uint8_t* p, const PropertySetList& m) {
  return put_repeated(p, 1, m.propertyset);
}

std::size_t body_size(const DataSet::DataSetValue& m) { return oneof_size<1>(m.value); }

std::uint8_t* write_body(std::uint8_t* p, const DataSet::DataSetValue& m) {
  return put_oneof<1>(p, m.value);
}

std::size_t body_size(const DataSet::Row& m) { return repeated_size(1, m.elements); }

std::uint8_t* write_body(std::uint8_t* p, const DataSet::Row& m) {
  return put_repeated(p, 1, m.elements);
}

std::size_t body_size(const DataSet& m) {
  std::size_t n = varint_field_size(1, m.num_of_columns) + strings_size(2, m.columns);
  for (std::uint32_t t : m.types) n += tag_size(3) + varint_size(t);
  return n + repeated_size(4, m.rows);
}

std::uint8_t* write_body(std::uint8_t* p, const DataSet& m) {
  p = put_opt_varint(p, 1, m.num_of_columns);
  p = put_strings(p, 2, m.columns);
  // Unpacked, as the standard schema declares it.
  for (std::uint32_t t : m.types) p = put_varint(p, 3, t);
  return put_repeated(p, 4, m.rows);
}

std::size_t body_size(const Template::Parameter& m) {
  return string_field_size(1, m.name) + varint_field_size(2, m.type) + oneof_size<3>(m.value);
}

std::uint8_t* write_body(std::uint8_t* p, const Template::Parameter& m) {
  p = put_opt_string(p, 1, m.name);
  p = put_opt_varint(p, 2, m.type);
  return put_oneof<3>(p, m.value);
}

std::size_t body_size(const Template& m) {
  return string_field_size(1, m.version) + repeated_size(2, m.metrics) +
         repeated_size(3, m.parameters) + string_field_size(4, m.template_ref) +
         varint_field_size(5, m.is_definition);
}

std::uint8_t* write_body(std::uint8_t* p, const Template& m) {
  p = put_opt_string(p, 1, m.version);
  p = put_repeated(p, 2, m.metrics);
  p = put_repeated(p, 3, m.parameters);
  p = put_opt_string(p, 4, m.template_ref);
  return put_opt_varint(p, 5, m.is_definition);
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

std::uint8_t* write_body(std::uint8_t* p, const Metric& m) {
  p = put_opt_string(p, 1, m.name);
  p = put_opt_varint(p, 2, m.alias);
  p = put_opt_varint(p, 3, m.timestamp);
  p = put_opt_varint(p, 4, m.datatype);
  p = put_opt_varint(p, 5, m.is_historical);
  p = put_opt_varint(p, 6, m.is_transient);
  p = put_opt_varint(p, 7, m.is_null);
  if (m.metadata) p = put_message(p, 8, *m.metadata);
  if (m.properties) p = put_message(p, 9, *m.properties);
  return put_oneof<10>(p, m.value);
}

}  // namespace

std::size_t encoded_size(const payload::Metric& metric) { return body_size(metric); }

std::size_t encoded_size(const Payload& payload) {
  std::size_t n = varint_field_size(1, payload.timestamp) + repeated_size(2, payload.metrics) +
                  varint_field_size(3, payload.seq) + string_field_size(4, payload.uuid);
  if (payload.body) n += len_size(5, payload.body->data.size());
  return n;
}

std::uint8_t* encode_to(const Payload& payload, std::uint8_t* out) {
  out = put_opt_varint(out, 1, payload.timestamp);
  out = put_repeated(out, 2, payload.metrics);
  out = put_opt_varint(out, 3, payload.seq);
  out = put_opt_string(out, 4, payload.uuid);
  if (payload.body) out = put_bytes(out, 5, payload.body->data.data(), payload.body->data.size());
  return out;
}

Bytes encode(const Payload& payload) {
  Bytes bytes(encoded_size(payload));
  encode_to(payload, bytes.data());
  return bytes;
}

}  // namespace radaz_ivozo::fake_spb::pb
