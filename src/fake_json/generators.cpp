#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "fake_json/schema.hpp"
#include "lib/random.hpp"

namespace radaz_ivozo::fake_json {

bool BoolSchema::rand_value() const { return fixed ? *fixed : random_bool(); }

// A range whose min exceeds its max (or holds a NaN bound) yields min: the loader refuses such
// ranges, and a value inside the kind is better than undefined behaviour if one slips through.
// A floating-point range wider than the largest finite value is still drawn uniformly (see
// random_real); one with an infinite bound yields that lower bound.
template <class T>
T NumberSchema<T>::rand_value() const {
  if (const Fixed* fixed = std::get_if<Fixed>(&variant)) return fixed->value;
  const Range& range = *std::get_if<Range>(&variant);
  const T lo = range.min ? *range.min : std::numeric_limits<T>::lowest();
  const T hi = range.max ? *range.max : std::numeric_limits<T>::max();
  if constexpr (std::is_floating_point_v<T>) {
    return random_real(lo, hi);
  } else {
    return random_int(lo, hi);
  }
}

template struct NumberSchema<std::int8_t>;
template struct NumberSchema<std::int16_t>;
template struct NumberSchema<std::int32_t>;
template struct NumberSchema<std::int64_t>;
template struct NumberSchema<std::uint8_t>;
template struct NumberSchema<std::uint16_t>;
template struct NumberSchema<std::uint32_t>;
template struct NumberSchema<std::uint64_t>;
template struct NumberSchema<float>;
template struct NumberSchema<double>;

namespace {

// Appends one character per drawn charset byte: the character whose code point is the byte's
// value, in UTF-8 (one byte below 0x80, two from 0x80 to 0xFF).
char* put_code_point(char* dst, unsigned char byte) {
  if (byte < 0x80) {
    *dst++ = static_cast<char>(byte);
  } else {
    *dst++ = static_cast<char>(0xC0 | (byte >> 6));
    *dst++ = static_cast<char>(0x80 | (byte & 0x3F));
  }
  return dst;
}

// Writes n characters drawn from charset (n > 0, charset not empty) at dst; returns the end.
char* put_from_charset(char* dst, std::uint64_t n, std::string_view charset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(charset.data());
  const std::size_t size = charset.size();
  if (size == 1) {
    while (n-- > 0) dst = put_code_point(dst, bytes[0]);
    return dst;
  }
  if (size > 0x10000) {
    while (n-- > 0) dst = put_code_point(dst, bytes[random_below(size)]);
    return dst;
  }
  // Lemire's method on 16-bit pieces, four per 64-bit draw, with the rejection threshold
  // (2^16 mod size) worked out once for the whole string.
  const auto count = static_cast<std::uint32_t>(size);
  const std::uint32_t threshold = 0x10000 % count;
  while (n > 0) {
    std::uint64_t bits = random_u64();
    for (int i = 0; i < 4 && n > 0; ++i, bits >>= 16) {
      const std::uint32_t m = static_cast<std::uint32_t>(bits & 0xFFFF) * count;
      if ((m & 0xFFFF) < threshold) continue;
      dst = put_code_point(dst, bytes[m >> 16]);
      --n;
    }
  }
  return dst;
}

}  // namespace

std::expected<void, Error> StringSchema::append_value(std::string& out) const {
  switch (variant.index()) {
    case 0:
      out += std::get<Fixed>(variant).value;
      return {};
    case 1: {
      const Random& random = std::get<Random>(variant);
      const std::uint64_t length = random.length.rand_value();
      if (length == 0) return {};
      if (!random.charset) {
        if (length > out.max_size() - out.size()) throw std::length_error("random string length");
        append_random_alphanumeric(out, length);
        return {};
      }
      const std::string_view charset = *random.charset;
      // An empty charset offers nothing to draw (the loader refuses it): treated like an
      // empty sample list rather than silently producing a shorter text.
      if (charset.empty()) return std::unexpected(Error::empty_string_sample());
      const bool ascii = std::ranges::all_of(
          charset, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      const std::size_t per_char = ascii ? 1 : 2;
      // A length beyond memory fails like any oversized string would, before any work.
      if (length > (out.max_size() - out.size()) / per_char) {
        throw std::length_error("random string length");
      }
      const std::size_t old_size = out.size();
      out.resize_and_overwrite(old_size + length * per_char, [&](char* p, std::size_t) {
        return static_cast<std::size_t>(put_from_charset(p + old_size, length, charset) - p);
      });
      return {};
    }
    case 2: {
      const std::vector<std::string>& values = std::get<Samples>(variant).values;
      if (values.empty()) return std::unexpected(Error::empty_string_sample());
      out += values[random_index(values.size())];
      return {};
    }
  }
  return {};
}

std::expected<std::string, Error> StringSchema::rand_value() const {
  std::string out;
  if (auto appended = append_value(out); !appended) return std::unexpected(appended.error());
  return out;
}

}  // namespace radaz_ivozo::fake_json
