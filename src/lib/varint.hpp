#pragma once

// Base-128 variable-length integers: seven bits per byte, least significant group first, the
// high bit set on every byte but the last. Protobuf writes integers, tags and lengths this
// way; MQTT writes its remaining length and property lengths this way (at most four bytes).

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace radaz_ivozo {

// Number of bytes write_varint produces for v (1 to 10).
constexpr std::size_t varint_size(std::uint64_t v) {
  // ceil(bits / 7) without a division: (floor(log2 v) * 9 + 73) / 64 is exact for 64 bits.
  const auto log2 = static_cast<std::size_t>(std::bit_width(v | 1)) - 1;
  return (log2 * 9 + 73) / 64;
}

// Writes v at out, which must have room for varint_size(v) bytes; returns the end.
constexpr std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

// v's 7-bit groups spread over the bytes of a word W, little-endian order, with the
// continuation bit on all bytes but the last of the n (varint_size(v), at most sizeof(W))
// that the varint takes: stored as one word, the first n bytes are the varint. Writers on
// a hot path store this instead of looping over bytes.
template <std::unsigned_integral W>
constexpr W varint_word(W v, std::size_t n) {
  // Byte i takes bits 7i to 7i+6: v shifted left by i, masked. Spelled out as a fold, since a
  // loop is not always unrolled into the handful of shifts and masks it is.
  const W groups = [v]<std::size_t... I>(std::index_sequence<I...>) {
    return static_cast<W>(((static_cast<W>(v << I) & static_cast<W>(W{0x7f} << (8 * I))) | ...));
  }(std::make_index_sequence<sizeof(W)>{});
  return groups | (static_cast<W>(0x8080808080808080ull) & static_cast<W>((W{1} << (8 * (n - 1))) - 1));
}

struct VarintRead {
  enum class Status {
    Ok,
    // The input ends before the last byte of the varint: more bytes are needed.
    Incomplete,
    // More than max_bytes bytes carry the continuation bit: the input is malformed.
    TooLong,
  };
  Status status;
  std::uint64_t value;
  // Bytes consumed (0 unless status is Ok).
  std::size_t length;
};

// Reads one varint from the front of in, at most max_bytes long (10 for protobuf's 64-bit
// integers, 4 for MQTT's variable byte integers). Bits beyond 64 are dropped.
constexpr VarintRead read_varint(std::span<const std::uint8_t> in, std::size_t max_bytes = 10) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (i == in.size()) return {VarintRead::Status::Incomplete, 0, 0};
    const std::uint8_t byte = in[i];
    if (i < 10) value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return {VarintRead::Status::Ok, value, i + 1};
  }
  return {VarintRead::Status::TooLong, 0, 0};
}

}  // namespace radaz_ivozo
