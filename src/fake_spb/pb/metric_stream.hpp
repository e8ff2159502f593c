#pragma once

// The data path's writer: a payload written forward, metric by metric, in one pass, into a
// buffer kept from one payload to the next, and copied once into an exactly sized result.
// It writes what NDATA and DDATA carry: metrics without names whose timestamp is the
// payload's (encoded once per payload, copied into each metric). Its bytes are those encode()
// writes for the same message; the tests hold the two together.
//
// Each writer takes the current end of what is written and returns the new one: the position
// travels in a register, not through memory (byte stores may alias anything, so a position
// kept in memory would be reloaded after each of them). Defined here, not in a .cpp, so that
// the per-metric layout inlines into the loop that draws the values.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fake_spb/pb/fields.hpp"
#include "fake_spb/pb/payload.hpp"
#include "lib/varint.hpp"

namespace radaz_ivozo::fake_spb::pb {

// What a metric carries besides alias, timestamp, datatype, is_null and value; most carry
// none of it.
struct MetricExtras {
  std::optional<bool> is_historical;
  std::optional<bool> is_transient;
  const payload::MetaData* metadata = nullptr;
  const payload::PropertySet* properties = nullptr;
};

class MetricStream {
 public:
  using Out = std::uint8_t*;

  // A payload in `buffer`, whose capacity is kept from the last payload, stamped `timestamp`.
  MetricStream(std::vector<std::uint8_t>& buffer, std::uint64_t timestamp) : buffer_(buffer) {
    if (buffer_.size() < 1024) buffer_.resize(1024);
    end_ = buffer_.data() + buffer_.size();
    timestamp_field_[0] = kTag<fields::kMetricTimestamp>;
    timestamp_size_ =
        static_cast<std::size_t>(write_varint(timestamp_field_.data() + 1, timestamp) - timestamp_field_.data());
  }

  // Writes the payload's timestamp; returns where the first metric goes.
  Out start() {
    // The metrics' timestamp field under the payload's tag.
    const Out p = copy16(buffer_.data(), timestamp_field_.data(), timestamp_size_);
    buffer_[0] = kTag<fields::kPayloadTimestamp>;
    return p;
  }

  // One metric: alias, the payload's timestamp, the datatype when given, the extras, is_null
  // (set when the value is none) and the value.
  [[gnu::always_inline]] Out metric(Out p, std::uint64_t alias, std::optional<std::uint8_t> datatype,
                                    const Scalar& value, const MetricExtras* extras) {
    // A one-byte length, which fits unless metadata, properties or a long string take the
    // metric past 127 bytes.
    p = ensure(p, kMetricHeadRoom + kValueRoom + value.text.size());
    *p++ = kTag<fields::kPayloadMetric>;
    const std::size_t length_at = offset(p);
    ++p;
    *p = kTag<fields::kMetricAlias>;
    p = put_varint(p + 1, alias);
    p = copy16(p, timestamp_field_.data(), timestamp_size_);
    if (datatype) {
      p[0] = kTag<fields::kMetricDatatype>;
      p[1] = *datatype;
      p += 2;
    }
    if (extras == nullptr) [[likely]] {
      p = put_is_null(p, value);
    } else {
      if (extras->is_historical) p = put_flag<fields::kMetricHistorical>(p, *extras->is_historical);
      if (extras->is_transient) p = put_flag<fields::kMetricTransient>(p, *extras->is_transient);
      p = put_is_null(p, value);
      if (extras->metadata) p = put_message(p, kTag<fields::kMetricMetadata>, *extras->metadata);
      if (extras->properties) p = put_message(p, kTag<fields::kMetricProperties>, *extras->properties);
      p = ensure(p, kValueRoom + value.text.size());
    }
    p = put_value(p, value);
    return set_length(p, length_at);
  }

  // Ends the payload with its seq: the bytes in a buffer of their own.
  Bytes finish(Out p, std::uint8_t seq) {
    p = ensure(p, 16);
    *p = kTag<fields::kPayloadSeq>;
    p = put_varint(p + 1, seq);
    return Bytes(buffer_.data(), p);
  }

 private:
  // Every tag the stream writes takes one byte.
  template <Field F>
  static constexpr std::uint8_t kTag = [] {
    static_assert(F.tag() < 0x80);
    return static_cast<std::uint8_t>(F.tag());
  }();

  // The tags of the common six value members, by ValueIndex (none: nothing written).
  static constexpr std::array<std::uint8_t, ValueIndex::kString + 1> kValueTags = [] {
    std::array<std::uint8_t, ValueIndex::kString + 1> tags{};
    for (std::size_t i = ValueIndex::kInt; i <= ValueIndex::kString; ++i)
      tags[i] = static_cast<std::uint8_t>(fields::value_field(fields::kMetricValueFirst, i).tag());
    return tags;
  }();

  // Room that the fixed-size parts of a metric may touch: tag, length, the alias field (tag
  // and a varint written as a word, or ten bytes), the timestamp field copied as 16 bytes,
  // datatype, flags and is_null.
  static constexpr std::size_t kMetricHeadRoom = 2 + 16 + 16 + 2 + 2 + 2 + 2;
  // A value field: tag and a varint (written as a word, or ten bytes), or a length before a
  // text.
  static constexpr std::size_t kValueRoom = 16;

  std::size_t offset(Out p) const { return static_cast<std::size_t>(p - buffer_.data()); }

  // Room for n more bytes after p; p moves with the buffer when it grows.
  [[gnu::always_inline]] Out ensure(Out p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) < n) [[unlikely]] return grow(p, n);
    return p;
  }

  [[gnu::noinline]] Out grow(Out p, std::size_t n) {
    const std::size_t at = offset(p);
    buffer_.resize(std::max(buffer_.size() * 2, at + n));
    end_ = buffer_.data() + buffer_.size();
    return buffer_.data() + at;
  }

  // Needs 8 bytes of room whatever the varint's length.
  [[gnu::always_inline]] static Out put_varint(Out p, std::uint64_t v) {
    if (v < 0x80) {
      *p = static_cast<std::uint8_t>(v);
      return p + 1;
    }
    if constexpr (std::endian::native == std::endian::little) {
      const std::size_t n = varint_size(v);
      if (v < (std::uint64_t{1} << 28)) {
        // Values and lengths mostly fit four bytes: the same on a 32-bit word.
        const std::uint32_t w = varint_word(static_cast<std::uint32_t>(v), n);
        std::memcpy(p, &w, 4);
        return p + n;
      }
      if (v < (std::uint64_t{1} << 56)) {
        const std::uint64_t w = varint_word(v, n);
        std::memcpy(p, &w, 8);
        return p + n;
      }
    }
    return write_varint(p, v);
  }

  template <class Bits>
  [[gnu::always_inline]] static Out put_little_endian(Out p, Bits bits) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &bits, sizeof bits);
    } else {
      for (std::size_t i = 0; i < sizeof bits; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return p + sizeof bits;
  }

  // n <= 16 bytes from a source of 16, copied as one fixed-size move; needs 16 bytes of room.
  [[gnu::always_inline]] static Out copy16(Out p, const std::uint8_t* src, std::size_t n) {
    std::memcpy(p, src, 16);
    return p + n;
  }

  template <Field F>
  [[gnu::always_inline]] static Out put_flag(Out p, bool v) {
    p[0] = kTag<F>;
    p[1] = v;
    return p + 2;
  }

  [[gnu::always_inline]] static Out put_is_null(Out p, const Scalar& value) {
    return put_flag<fields::kMetricIsNull>(p, value.index == ValueIndex::kNone);
  }

  // Needs kValueRoom + the text's size.
  [[gnu::always_inline]] static Out put_value(Out p, const Scalar& v) {
    switch (v.index) {
      case ValueIndex::kNone:
        return p;
      case ValueIndex::kFloat:
        *p = kValueTags[ValueIndex::kFloat];
        return put_little_endian(p + 1, static_cast<std::uint32_t>(v.bits));
      case ValueIndex::kDouble:
        *p = kValueTags[ValueIndex::kDouble];
        return put_little_endian(p + 1, v.bits);
      case ValueIndex::kString:
        *p = kValueTags[ValueIndex::kString];
        p = put_varint(p + 1, v.text.size());
        if (!v.text.empty()) std::memcpy(p, v.text.data(), v.text.size());
        return p + v.text.size();
      case ValueIndex::kInt:
        *p = kValueTags[ValueIndex::kInt];
        return put_varint(p + 1, v.bits);
      case ValueIndex::kLong:
        *p = kValueTags[ValueIndex::kLong];
        return put_varint(p + 1, v.bits);
      default:
        *p = kValueTags[ValueIndex::kBoolean];
        return put_varint(p + 1, v.bits);
    }
  }

  // A nested message through the generic encoder: tag, length, body.
  template <class M>
  Out put_message(Out p, std::uint8_t tag, const M& message) {
    const std::size_t n = encoded_size(message);
    p = ensure(p, 1 + 10 + n);
    *p = tag;
    p = put_varint(p + 1, n);
    encode_to(message, std::span(p, n));
    return p + n;
  }

  // Fills in the one-byte length left at offset `at` with the length of everything between
  // it and p; a length of 128 or more takes more bytes, and the body moves up to make room.
  [[gnu::always_inline]] Out set_length(Out p, std::size_t at) {
    std::uint8_t* body = buffer_.data() + at + 1;
    const auto n = static_cast<std::size_t>(p - body);
    if (n < 0x80) [[likely]] {
      body[-1] = static_cast<std::uint8_t>(n);
      return p;
    }
    const std::size_t extra = varint_size(n) - 1;
    p = ensure(p, extra);
    body = buffer_.data() + at + 1;
    std::memmove(body + extra, body, n);
    write_varint(body - 1, n);
    return p + extra;
  }

  std::vector<std::uint8_t>& buffer_;
  std::uint8_t* end_ = nullptr;
  // The timestamp field of every metric, and (tag aside) the payload's own.
  std::array<std::uint8_t, 16> timestamp_field_{};
  std::size_t timestamp_size_ = 0;
};

}  // namespace radaz_ivozo::fake_spb::pb
