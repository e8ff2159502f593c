#pragma once

// The scalar Sparkplug datatypes in one table: the member of a value oneof that carries each
// one and which values of that member are values of the type. The writers of births, data
// and properties, the values a command writes, and the check of a commanded value all read
// it, so a datatype can never travel in one field and be checked against another.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "fake_spb/pb/payload.hpp"

namespace radaz_ivozo::fake_spb::pb {

struct ValueType {
  DataType datatype;
  std::uint8_t member;  // ValueIndex of the oneof member that carries it
  // Integers: the width of the type in bits and its signedness. A signed type narrower than
  // 32 bits travels sign-extended in the 32-bit member, an unsigned one as it is; 0 for the
  // other types, whose every member value is one of theirs.
  std::uint8_t width = 0;
  bool is_signed = false;

  // Whether `bits`, the member's value as a Scalar carries it, is a value of this type.
  constexpr bool holds(std::uint64_t bits) const {
    if (width == 0 || width == 64) return true;
    if (!is_signed) return (bits >> width) == 0;
    const std::int64_t v = member == ValueIndex::kInt ? std::int64_t{static_cast<std::int32_t>(bits)}
                                                      : static_cast<std::int64_t>(bits);
    const std::int64_t half = std::int64_t{1} << (width - 1);
    return v >= -half && v < half;
  }
};

// The first rows are in the order of the schema's value kinds (boolean, int8, ..., string,
// datetime), so a kind's index is its row; the rows after them are datatypes read from
// commands that no schema kind draws.
inline constexpr ValueType kValueTypes[] = {
    {DataType::Boolean, ValueIndex::kBoolean},
    {DataType::Int8, ValueIndex::kInt, 8, true},
    {DataType::Int16, ValueIndex::kInt, 16, true},
    {DataType::Int32, ValueIndex::kInt, 32, true},
    {DataType::Int64, ValueIndex::kLong, 64, true},
    {DataType::UInt8, ValueIndex::kInt, 8, false},
    {DataType::UInt16, ValueIndex::kInt, 16, false},
    // The 32-bit member is the home of the signed kinds: uint32 takes the 64-bit one.
    {DataType::UInt32, ValueIndex::kLong, 32, false},
    {DataType::UInt64, ValueIndex::kLong, 64, false},
    {DataType::Float, ValueIndex::kFloat},
    {DataType::Double, ValueIndex::kDouble},
    {DataType::String, ValueIndex::kString},
    {DataType::DateTime, ValueIndex::kLong, 64, true},
    {DataType::Text, ValueIndex::kString},
};
// How many rows the schema's value kinds take.
inline constexpr std::size_t kSchemaValueKinds = 13;

// A datatype has one row, or value_type would find only the first.
constexpr bool one_row_each() {
  for (std::size_t i = 0; i < std::size(kValueTypes); ++i) {
    for (std::size_t j = i + 1; j < std::size(kValueTypes); ++j) {
      if (kValueTypes[i].datatype == kValueTypes[j].datatype) return false;
    }
  }
  return true;
}
static_assert(one_row_each());

// The row of a datatype number, or null for one that has none (Unknown, arrays, data sets,
// ...).
constexpr const ValueType* value_type(std::uint32_t datatype) {
  for (const ValueType& t : kValueTypes) {
    if (static_cast<std::uint32_t>(t.datatype) == datatype) return &t;
  }
  return nullptr;
}

// The bits `member` carries for `v`: an integer as the member holds it (a signed one
// sign-extended to the 32 bits of int_value), a float or double as its bits, a boolean as 0
// or 1.
template <class T>
constexpr std::uint64_t member_bits(std::uint8_t member, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<std::uint32_t>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(v);
  } else if constexpr (std::is_signed_v<T>) {
    return member == ValueIndex::kInt ? std::uint64_t{static_cast<std::uint32_t>(static_cast<std::int32_t>(v))}
                                      : static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    return v;
  }
}

// The member of the common six that a C++ value of type T is: the types of their variant
// alternatives (std::uint32_t is int_value, ..., text is string_value).
template <class T>
inline constexpr std::uint8_t kMemberOf = std::is_same_v<T, std::uint32_t> ? ValueIndex::kInt
                                          : std::is_same_v<T, std::uint64_t> ? ValueIndex::kLong
                                          : std::is_same_v<T, float>         ? ValueIndex::kFloat
                                          : std::is_same_v<T, double>        ? ValueIndex::kDouble
                                          : std::is_same_v<T, bool>          ? ValueIndex::kBoolean
                                          : std::is_convertible_v<const T&, std::string_view> ? ValueIndex::kString
                                                                                             : ValueIndex::kNone;

}  // namespace radaz_ivozo::fake_spb::pb
