// Schema::from_file and Schema::from_str: TOML text to schema records, every rule of the file
// format applied on the way, every fault reported at its line and column. Large files are
// read entry by entry (entries_apart.hpp) with the same result.

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fake_json/start_instant.hpp"
#include "fake_spb/schema_reader/entries_apart.hpp"
#include "fake_spb/schema_reader/file_text.hpp"
#include "fake_spb/schema_reader/place_notes.hpp"
#include "fake_spb/schema.hpp"
#include "fake_spb/schema_reader/records.hpp"
#include "fake_spb/schema_reader/shared_metric_lists.hpp"
#include "fake_spb/schema_reader/toml_text.hpp"
#include "mqtt/limits.hpp"

// The Debian build of toml++ is compiled with exceptions (its symbols live in toml::ex), so
// parse errors arrive as toml::parse_error and never as a parse_result.
static_assert(TOML_EXCEPTIONS, "the loader catches toml::parse_error");

namespace radaz_ivozo::fake_spb::schema_reader {

namespace {

namespace fj = fake_json;

// Tables and arrays below the root; far beyond any real schema, far below what the reader's
// recursion survives on a worker thread's stack.
constexpr std::size_t max_nesting = 512;
// "option" descriptions inside each other.
constexpr std::size_t max_option_depth = 128;

// Wraps a toml++ position and a message into the failure value that every reader below returns, so
// a fault can travel up through any number of nested reads unchanged.
std::unexpected<Fault> fault_at(const toml::source_position& where, std::string message) {
  return std::unexpected(Fault{where, std::move(message)});
}

// Reports the fault at the start of node `at`. Faults about a whole table (a missing field, a
// wrong length) therefore point at the table itself, not at any one key inside it.
std::unexpected<Fault> fault(Node at, std::string message) { return fault_at(at.where(), std::move(message)); }

// ---- describing values in messages ----

std::string float_text(double value) {
  // 64 bytes is enough for the shortest round-trip form of any double.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If to_chars fails, the text comes out empty instead of holding unwritten bytes.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A whole value would otherwise read like an integer. 3.0 prints as "3" and becomes "3.0", and
  // -0.0 becomes "-0.0". Forms such as "1e+20" or "inf" contain other characters, so they are left
  // as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// Like float_text, but without the ".0" suffix. Range messages print bounds of any numeric kind
// with it, so a u8 bound of 5 shows as "5".
template <class T>
std::string number_text(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, ec == std::errc() ? end : buffer);
  } else {
    return std::to_string(value);
  }
}

// Quotes a string for a message, so that control characters in user text cannot break the message
// across lines.
std::string escaped_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char code[16];
          std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Names a value by kind, and by content for scalars. A string node holding ab gives `string "ab"`,
// and a table gives just "map".
std::string describe(Node n) {
  switch (n.type()) {
    case toml::node_type::integer: return "integer `" + std::to_string(n.integer()) + "`";
    case toml::node_type::floating_point: return "floating point `" + float_text(n.floating()) + "`";
    case toml::node_type::boolean: return n.boolean() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::string: return "string " + escaped_quoted(n.string());
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    // A node of no type falls through to "nothing" below.
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Builds the message shared by all type mismatches, for example "invalid type: integer `3`,
// expected a string".
std::string invalid_type(Node n, std::string_view expected) {
  return "invalid type: " + describe(n) + ", expected " + std::string(expected);
}

// ---- records: tables by key, or arrays by declared key order ----

struct Field {
  // The key looked up in a table form. In the array form only the field's position counts.
  std::string_view name;
  // Checked only in the table form, after every present key has been visited. In the array form
  // the exact length already ensures that every field is given.
  bool required;
};

// The most keys of any record (MetadataSchema).
constexpr std::size_t max_fields = 8;

// Orders source positions by line first, then by column.
bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The members of a table in the order they stand in the file (toml++'s tables keep them
// sorted by key), so that the first fault reported is the first one a reader meets.
std::vector<Member> in_file_order(Node table) {
  // Members are collected into a vector because toml++ offers no walk in file order; the sort
  // below provides it.
  std::vector<Member> members;
  members.reserve(table.size());
  table.each_member([&members](const Member& member) { members.push_back(member); });
  // Keys of one table never share a position, so stability only matters if two keys report equal
  // positions.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return before(a.key_where, b.key_where); });
  return members;
}

// Reads a record: from a table, visits each named key present in file order (others are
// ignored) and then reports the first required key missing; from an array (when the record
// has an array form), visits one element per key in declared order.
// visit(index of the field, value node) -> Done.
template <class Visit>
Done read_record(Node n, std::string_view record, std::span<const Field> fields, bool array_form, Visit&& visit) {
  // The fixed-size `present` array below holds at most max_fields entries. A record with more
  // fields is a programming error, not a fault in the file.
  if (fields.size() > max_fields) throw std::logic_error("record with more keys than max_fields");
  if (n.is_table()) {
    struct Present {
      std::size_t index;
      Member member;
    };
    // Filled from slot 0 upward, one slot per field found, so only the first `count` slots are
    // engaged.
    std::array<std::optional<Present>, max_fields> present;
    std::size_t count = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Keys that are not among `fields` are never looked up, which is how unknown keys come to be
      // ignored.
      if (auto member = n.find(fields[i].name)) present[count++].emplace(Present{i, *member});
    }
    // Insertion sort: a handful of keys at most.
    for (std::size_t i = 1; i < count; ++i) {
      // Sorts the found keys by where they stand in the file. With keys written as max, min, `max`
      // is visited first, so its fault, if any, is reported first.
      for (std::size_t j = i; j > 0 && before(present[j]->member.key_where, present[j - 1]->member.key_where); --j) {
        std::swap(present[j], present[j - 1]);
      }
    }
    // The first failing visit stops the reading. The check for missing required fields is then
    // skipped, because the fault already found comes earlier in the file.
    for (std::size_t p = 0; p < count; ++p) {
      if (Done done = visit(present[p]->index, present[p]->member.value); !done) return done;
    }
    // Missing required fields are checked in declared order, and only the first one missing is
    // reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].required) continue;
      const bool found = std::any_of(present.begin(), present.begin() + count,
                                     [i](const std::optional<Present>& p) { return p->index == i; });
      // Reported at the table, because the missing key has no position of its own.
      if (!found) return fault(n, "missing field `" + std::string(fields[i].name) + "`");
    }
    return {};
  }
  if (n.is_array() && array_form) {
    // The array form must have exactly one element per field, optional ones included. For a range,
    // [1] fails with "invalid length 1, expected struct NumberRangeSchema with 2 elements".
    if (n.size() != fields.size()) {
      return fault(n, "invalid length " + std::to_string(n.size()) + ", expected " + std::string(record) +
                          " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (Done done = visit(i, n.at(i)); !done) return done;
    }
    return {};
  }
  // This also covers an array given to a record that has no array form.
  return fault(n, invalid_type(n, record));
}

// ---- scalars ----

Read<std::string> read_string(Node n) {
  // Only a TOML string is accepted; nothing else is converted to text.
  if (n.type() == toml::node_type::string) return std::string(n.string());
  return fault(n, invalid_type(n, "a string"));
}

Read<bool> read_boolean(Node n) {
  if (n.type() == toml::node_type::boolean) return n.boolean();
  return fault(n, invalid_type(n, "a boolean"));
}

template <class T>
constexpr std::string_view kind_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, float>) return "f32";
  if constexpr (std::is_same_v<T, double>) return "f64";
}

// Integer kinds take TOML integers that fit; float kinds take floats and integers.
template <class T>
Read<T> read_number(Node n) {
  // An integer node can serve every numeric kind: float kinds convert it, and integer kinds first
  // check that it fits.
  if (n.type() == toml::node_type::integer) {
    const std::int64_t value = n.integer();
    if constexpr (std::is_floating_point_v<T>) {
      // A large int64 may round to the nearest value the float kind can hold.
      return static_cast<T>(value);
    } else {
      // A check made before the cast. For u8, 300 fails with "invalid value: integer `300`,
      // expected u8", and -1 fails for any unsigned kind.
      if (!std::in_range<T>(value)) {
        return fault(n, "invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(kind_name<T>()));
      }
      return static_cast<T>(value);
    }
  }
  // Only float kinds accept a TOML float. A float given for an integer kind falls through to the
  // type fault with the kind's name, such as "expected i32".
  if constexpr (std::is_floating_point_v<T>) {
    if (n.type() == toml::node_type::floating_point) return static_cast<T>(n.floating());
  }
  return fault(n, invalid_type(n, kind_name<T>()));
}

// ---- one-key descriptions: number and string generators ----

// Where a one-key description stands decides the wording of its faults: inside a value
// description (beside its `type`) or on its own as a metadata field, where a bare variant
// name is also read.
enum class Form { InValue, Standalone };

// Describes one family of one-key descriptions. The three spans run parallel: the name at index i
// goes with the content at index i, and that index is what choose_variant returns.
struct Variants {
  std::span<const std::string_view> names;
  // Quoted as the "expected" part when a name is unknown.
  std::string_view expected;                   // "`fixed` or `range`"
  // Used only when a bare string names a variant, to say what content that variant needed.
  std::span<const std::string_view> contents;  // what each variant holds, for a bare name
};

// The index order matters: read_number_schema reads index 0 as a fixed value and anything else as
// a range.
constexpr std::string_view number_variant_names[] = {"fixed", "range"};
constexpr std::string_view number_variant_contents[] = {"newtype variant", "newtype variant"};
constexpr Variants number_variants{number_variant_names, "`fixed` or `range`", number_variant_contents};

// read_string_schema takes index 0 as fixed, 1 as random and any other as samples.
constexpr std::string_view string_variant_names[] = {"fixed", "random", "samples"};
constexpr std::string_view string_variant_contents[] = {"newtype variant", "struct variant", "newtype variant"};
constexpr Variants string_variants{string_variant_names, "one of `fixed`, `random`, `samples`",
                                   string_variant_contents};

// The variant picked by its key, with the value under that key still unread.
struct Chosen {
  std::size_t index;
  Node content;
};

// A linear search; each family has at most three names.
std::optional<std::size_t> variant_index(const Variants& variants, std::string_view name) {
  for (std::size_t i = 0; i < variants.names.size(); ++i) {
    if (variants.names[i] == name) return i;
  }
  return std::nullopt;
}

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

// The one key of a description names its variant; `skip` is a key that belongs to the
// surrounding value description (its `type`).
Read<Chosen> choose_variant(Node n, Form form, const Variants& variants, std::string_view skip = {}) {
  // A table form must hold exactly one key besides `skip`. Given {type = "int32", fixed = 3} and
  // skip "type", the variant is `fixed` and its content is 3.
  if (n.is_table()) {
    std::optional<Member> chosen;
    std::size_t count = 0;
    n.each_member([&](const Member& member) {
      // The key of the enclosing value description is not counted, so `type` may stand beside the
      // variant key.
      if (!skip.empty() && member.key == skip) return;
      // Only the first counted member is kept. When more than one is counted, the count check
      // fails before `chosen` is used.
      if (++count == 1) chosen = member;
    });
    // The wording depends on the form. {type = "int32"} alone gives "expected map with a single
    // key", while an empty standalone table gives "found 0 elements".
    if (count != 1) {
      if (form == Form::InValue) return fault(n, "invalid value: map, expected map with a single key");
      return fault(n, count == 0 ? "wanted exactly 1 element, found 0 elements"
                                 : "wanted exactly 1 element, more than 1 element");
    }
    auto index = variant_index(variants, chosen->key);
    // An unknown variant key is reported at the key, not at its value.
    if (!index) return fault_at(chosen->key_where, unknown_variant(chosen->key, variants.expected));
    return Chosen{*index, chosen->value};
  }
  // A bare variant name would be a variant without content; every variant here has one.
  if (n.type() == toml::node_type::string) {
    auto index = variant_index(variants, n.string());
    if (!index) return fault(n, unknown_variant(n.string(), variants.expected));
    return fault(n, "invalid type: unit variant, expected " + std::string(variants.contents[*index]));
  }
  // Integers, floats, booleans, arrays and date-times end here, with wording that depends on the
  // form.
  if (form == Form::InValue) return fault(n, invalid_type(n, "string or map"));
  return fault(n, "wanted string or table");
}

// Ranges a generator can draw from: ordered bounds, no NaN, and for floats a finite width.
template <class T>
Done check_range(const fj::NumberRangeSchema<T>& range, Node n, std::optional<Node> min_node,
                 std::optional<Node> max_node) {
  // NaN is checked first because every comparison with it is false, so `lo > hi` below would let
  // it through. Each node is present whenever its bound is, since read_range sets both together.
  if constexpr (std::is_floating_point_v<T>) {
    if (range.min && std::isnan(*range.min)) return fault(*min_node, "range min is NaN");
    if (range.max && std::isnan(*range.max)) return fault(*max_node, "range max is NaN");
  }
  // A missing bound means the limit of the kind. A u8 range with only max = 10 is read as 0 to 10.
  const T lo = range.min.value_or(std::numeric_limits<T>::lowest());
  const T hi = range.max.value_or(std::numeric_limits<T>::max());
  // Equal bounds pass, so min = max = 5 is a valid range that always draws 5.
  if (lo > hi) {
    return fault(n, "range min " + number_text(lo) + " is greater than max " + number_text(hi));
  }
  if constexpr (std::is_floating_point_v<T>) {
    // The width is computed in T itself. For f64, min = -1e308 and max = 1e308 give 2e308, which
    // overflows to infinity and is rejected. So is a float range with no bounds at all, since it
    // spans lowest() to max().
    if (!std::isfinite(static_cast<T>(hi - lo))) {
      return fault(n, "range from " + number_text(lo) + " to " + number_text(hi) + " is too wide for " +
                          std::string(kind_name<T>()) + ": max - min is not finite");
    }
  }
  return {};
}

template <class T>
Read<fj::NumberRangeSchema<T>> read_range(Node n) {
  // Both bounds are optional in a table. The array form [min, max] must still give both, because
  // read_record demands the exact length.
  static constexpr Field fields[] = {{"min", false}, {"max", false}};
  fj::NumberRangeSchema<T> range;
  // Each bound's node, indexed like `fields`, so that check_range can report a NaN at the bound
  // that holds it.
  std::optional<Node> bound_nodes[2];
  // Index 0 stores into min and index 1 into max, whichever order the keys stand in.
  Done done = read_record(n, "struct NumberRangeSchema", fields, true, [&](std::size_t i, Node v) -> Done {
    Read<T> bound = read_number<T>(v);
    if (!bound) return std::unexpected(bound.error());
    (i == 0 ? range.min : range.max) = *bound;
    // Recorded only after the bound has read, so a node is present exactly when its bound is.
    bound_nodes[i] = v;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // Checked after both bounds have been read, since ordering and width need both of them.
  if (Done checked = check_range(range, n, bound_nodes[0], bound_nodes[1]); !checked) {
    return std::unexpected(checked.error());
  }
  return range;
}

template <class T>
Read<fj::NumberSchema<T>> read_number_schema(Node n, Form form, std::string_view skip = {}) {
  // Inside a value description, `skip` is "type", so the `type` key does not count as a second
  // variant key.
  Read<Chosen> chosen = choose_variant(n, form, number_variants, skip);
  if (!chosen) return std::unexpected(chosen.error());
  // Index 0 is `fixed`, whose content is a single number of the kind; any other index is `range`.
  if (chosen->index == 0) {
    Read<T> value = read_number<T>(chosen->content);
    if (!value) return std::unexpected(value.error());
    return fj::NumberSchema<T>{typename fj::NumberSchema<T>::Fixed{*value}};
  }
  Read<fj::NumberRangeSchema<T>> range = read_range<T>(chosen->content);
  if (!range) return std::unexpected(range.error());
  return fj::NumberSchema<T>{*range};
}

Read<fj::StringSchema::Random> read_random(Node n, Form form) {
  // Array form [charset, length]. charset may be left out of a table, and length is required in
  // both forms.
  static constexpr Field fields[] = {{"charset", false}, {"length", true}};
  std::optional<std::string> charset;
  std::optional<fj::NumberSchema<std::uint64_t>> length;
  Done done = read_record(n, "struct variant StringSchema::Random", fields, true,
                          [&](std::size_t i, Node v) -> Done {
                            if (i == 0) {
                              Read<std::string> text = read_string(v);
                              if (!text) return std::unexpected(text.error());
                              // An empty charset leaves nothing to draw from, so it is rejected
                              // here instead of when strings are generated.
                              if (text->empty()) return fault(v, "charset is empty: it needs at least one character");
                              charset = std::move(*text);
                            } else {
                              // `form` is passed on, so the length's faults use the same wording
                              // as the string description that holds it.
                              auto number = read_number_schema<std::uint64_t>(v, form);
                              if (!number) return std::unexpected(number.error());
                              // No message can carry a longer string, and drawing one would
                              // exhaust memory (an empty `range` means up to 2^64 - 1).
                              constexpr std::uint64_t kLongest = mqtt::max_remaining_length;
                              // The largest length the description allows: the fixed value itself,
                              // or the range's max. A range without max counts as 2^64 - 1, so
                              // {range = {min = 1}} is rejected just as too large a max is.
                              const std::uint64_t longest = std::visit(
                                  [](const auto& variant) -> std::uint64_t {
                                    if constexpr (requires { variant.value; }) return variant.value;
                                    else return variant.max.value_or(UINT64_MAX);
                                  },
                                  number->variant);
                              // Both limits count bytes. A fixed length equal to the MQTT limit
                              // passes, and one byte more fails.
                              if (longest > kLongest) {
                                return fault(v, "random string length may reach " + std::to_string(longest) +
                                                    ", more than the " + std::to_string(kLongest) +
                                                    " bytes an MQTT message can carry");
                              }
                              length = std::move(*number);
                            }
                            return {};
                          });
  if (!done) return std::unexpected(done.error());
  // `length` is always set here: a table without it failed the required-field check, and an array
  // of the right length visited it.
  return fj::StringSchema::Random{std::move(charset), std::move(*length)};
}

Read<fj::StringSchema> read_string_schema(Node n, Form form, std::string_view skip = {}) {
  Read<Chosen> chosen = choose_variant(n, form, string_variants, skip);
  if (!chosen) return std::unexpected(chosen.error());
  const Node content = chosen->content;
  // The cases follow the order of string_variant_names.
  switch (chosen->index) {
    case 0: {
      Read<std::string> text = read_string(content);
      if (!text) return std::unexpected(text.error());
      return fj::StringSchema{fj::StringSchema::Fixed{std::move(*text)}};
    }
    case 1: {
      auto random = read_random(content, form);
      if (!random) return std::unexpected(random.error());
      return fj::StringSchema{std::move(*random)};
    }
    default: {
      // samples takes a TOML array whose elements must all be strings. The first element that is
      // not a string ends the reading with its fault.
      if (!content.is_array()) return fault(content, invalid_type(content, "a sequence"));
      fj::StringSchema::Samples samples;
      samples.values.reserve(content.size());
      for (std::size_t i = 0; i < content.size(); ++i) {
        Read<std::string> text = read_string(content.at(i));
        if (!text) return std::unexpected(text.error());
        samples.values.push_back(std::move(*text));
      }
      return fj::StringSchema{std::move(samples)};
    }
  }
}

// ---- records of keys ----

Read<fj::BoolSchema> read_bool_schema(Node n, bool array_form) {
  // A single optional key, so a table without `fixed` is accepted and leaves schema.fixed unset.
  static constexpr Field fields[] = {{"fixed", false}};
  fj::BoolSchema schema;
  // array_form is false inside a value description, where the table also holds `type`. It is true
  // for metric and metadata fields, where [true] is read as fixed = true.
  Done done = read_record(n, "struct BoolSchema", fields, array_form, [&](std::size_t, Node v) -> Done {
    Read<bool> value = read_boolean(v);
    if (!value) return std::unexpected(value.error());
    schema.fixed = *value;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return schema;
}

// An integer first, then any of the four TOML date-time forms.
Read<fj::TimestampValue> read_start_time(Node n) {
  // An integer start is taken as it is. Every other form is a date, a time or a date-time.
  if (n.type() == toml::node_type::integer) return fj::TimestampValue(n.integer());
  auto date_of = [](const toml::date& d) {
    return fj::DateTimeValue::Date{static_cast<std::int32_t>(d.year), d.month, d.day};
  };
  auto time_of = [](const toml::time& t) { return fj::DateTimeValue::Time{t.hour, t.minute, t.second, t.nanosecond}; };
  fj::DateTimeValue value;
  // A local date or a local time sets only its own half. The other half stays empty and is
  // rejected in read_timestamp.
  if (n.type() == toml::node_type::date) {
    value.date = date_of(n.date());
  } else if (n.type() == toml::node_type::time) {
    value.time = time_of(n.time());
  } else if (n.type() == toml::node_type::date_time) {
    const toml::date_time dt = n.date_time();
    value.date = date_of(dt.date);
    value.time = time_of(dt.time);
    // Only an offset date-time has an offset. A local date-time leaves offset_minutes unset.
    if (dt.offset) value.offset_minutes = dt.offset->minutes;
  } else {
    // Strings, floats, booleans, tables and arrays end here.
    return fault(n, "data did not match any variant of untagged enum TimestampValue");
  }
  return fj::TimestampValue(value);
}

Read<fj::TimestampSchema> read_timestamp(Node n, bool array_form) {
  // Array form [start_time, interval]. interval is required and is always a string parsed into a
  // count and a unit.
  static constexpr Field fields[] = {{"start_time", false}, {"interval", true}};
  std::optional<fj::TimestampValue> start;
  std::optional<fj::TimestampInterval> interval;
  std::optional<Node> start_node;
  std::optional<Node> interval_node;
  Done done = read_record(n, "struct TimestampSchema", fields, array_form, [&](std::size_t i, Node v) -> Done {
    if (i == 0) {
      Read<fj::TimestampValue> value = read_start_time(v);
      if (!value) return std::unexpected(value.error());
      start = std::move(*value);
      start_node = v;
      return {};
    }
    // Anything other than a string is rejected before parsing. The parse error's own message is
    // then reported at the interval node.
    if (v.type() != toml::node_type::string) return fault(v, invalid_type(v, "a string"));
    auto parsed = fj::TimestampInterval::parse(std::string(v.string()));
    if (!parsed) return fault(v, parsed.error().message());
    interval = *parsed;
    interval_node = v;
    return {};
  });
  if (!done) return std::unexpected(done.error());

  // A date-time start is turned into a number once, at the first payload; whatever would
  // keep that from working is reported here, where the file can still be fixed.
  if (start && std::holds_alternative<fj::DateTimeValue>(*start)) {
    // Integer starts need none of these checks, so only a date-time start reaches them.
    const auto& date_time = std::get<fj::DateTimeValue>(*start);
    // A start with only a date or only a time is named by the half it has: "found a local date".
    if (!date_time.date || !date_time.time) {
      return fault(*start_node, std::string("start_time must have both a date and a time, found a local ") +
                                    (date_time.date ? "date" : "time"));
    }
    // `interval` is set here because the field is required. Without a unit there is nothing to
    // measure the start in.
    if (interval->unit == fj::TimestampInterval::Unit::None) {
      return fault(*interval_node, "interval needs a unit (s, ms, Ms or ns) when start_time is a date-time");
    }
    // Runs the same conversion that the first payload will run, so a start that cannot be
    // expressed in the unit fails while the file is read.
    auto count = fj::start_count(date_time, interval->unit);
    if (!count) return fault(*start_node, count.error());
  }
  return fj::TimestampSchema(std::move(start), *interval);
}

// ---- value descriptions ----

constexpr std::array<std::string_view, std::variant_size_v<ValueKind>> kind_names = {
    "boolean", "int8",  "int16", "int32",  "int64",    "uint8",  "uint16",
    "uint32",  "uint64", "float", "double", "string", "datetime", "option"};

// Lists every kind name in order, giving "one of `boolean`, `int8`, …, `option`" after the unknown
// name.
std::string unknown_kind(std::string_view name) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (i != 0) expected += ", ";
    expected += "`" + std::string(kind_names[i]) + "`";
  }
  return unknown_variant(name, expected);
}

// Declared ahead, because read_option reads its inner value through read_value and so recurses.
Read<ValueSchema> read_value(Node n, std::size_t option_depth);

template <std::size_t I>
Read<ValueSchema> read_number_kind(Node n) {
  using Number = decltype(std::declval<typename std::variant_alternative_t<I, ValueKind>::Fixed>().value);
  // `type` is skipped, so {type = "uint8", range = {max = 9}} holds exactly one variant key.
  auto number = read_number_schema<Number>(n, Form::InValue, "type");
  if (!number) return std::unexpected(number.error());
  return ValueSchema{ValueKind(std::in_place_index<I>, std::move(*number))};
}

Read<ValueSchema> read_option(Node n, std::size_t option_depth) {
  // A depth guard, separate from max_nesting. Values start at depth 0 and each option adds one, so
  // the option read at depth 128, the 129th in a chain, is rejected.
  if (option_depth >= max_option_depth) {
    return fault(n, "option values nested too deeply: more than " + std::to_string(max_option_depth) + " levels");
  }
  static constexpr Field fields[] = {{"value", true}};
  OptionSchema option;
  // Only the table form is read, with `value` required. Its `type` key is among the unnamed keys
  // the record reading ignores.
  Done done = read_record(n, "struct OptionSchema", fields, false, [&](std::size_t, Node v) -> Done {
    Read<ValueSchema> inner = read_value(v, option_depth + 1);
    if (!inner) return std::unexpected(inner.error());
    // The inner value is kept behind a pointer because a ValueSchema cannot hold another one
    // directly.
    option.value = std::make_unique<ValueSchema>(std::move(*inner));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return ValueSchema{ValueKind(std::in_place_type<OptionSchema>, std::move(option))};
}

// A table whose `type` names the kind; its other keys describe the kind's generator.
Read<ValueSchema> read_value(Node n, std::size_t option_depth) {
  // The `type` key is looked up before anything else, because it decides how the rest of the table
  // is read.
  if (!n.is_table()) return fault(n, invalid_type(n, "internally tagged enum ValueSchema"));
  const std::optional<Member> type = n.find("type");
  if (!type) return fault(n, "missing field `type`");
  if (type->value.type() != toml::node_type::string) {
    return fault(type->value, invalid_type(type->value, "variant identifier"));
  }
  // An exact, case-sensitive match. "Int8" is reported as an unknown variant together with the
  // full list of names.
  const auto found = std::ranges::find(kind_names, type->value.string());
  if (found == kind_names.end()) return fault(type->value, unknown_kind(type->value.string()));

  // The index of the name is the ValueKind index. Every case from 1 to 10 is a numeric kind, and
  // the default, 13, is option.
  switch (static_cast<std::size_t>(found - kind_names.begin())) {
    case 0: {
      // The `type` key stands beside `fixed` in the same table and is ignored as an unnamed key.
      auto schema = read_bool_schema(n, false);
      if (!schema) return std::unexpected(schema.error());
      return ValueSchema{ValueKind(std::in_place_index<0>, *schema)};
    }
    case 1: return read_number_kind<1>(n);
    case 2: return read_number_kind<2>(n);
    case 3: return read_number_kind<3>(n);
    case 4: return read_number_kind<4>(n);
    case 5: return read_number_kind<5>(n);
    case 6: return read_number_kind<6>(n);
    case 7: return read_number_kind<7>(n);
    case 8: return read_number_kind<8>(n);
    case 9: return read_number_kind<9>(n);
    case 10: return read_number_kind<10>(n);
    case 11: {
      auto schema = read_string_schema(n, Form::InValue, "type");
      if (!schema) return std::unexpected(schema.error());
      return ValueSchema{ValueKind(std::in_place_index<11>, std::move(*schema))};
    }
    case 12: {
      auto schema = read_timestamp(n, false);
      if (!schema) return std::unexpected(schema.error());
      return ValueSchema{ValueKind(std::in_place_index<12>, std::move(*schema))};
    }
    // Only index 13 (`option`) gets here, since every unknown name has already been rejected.
    default: return read_option(n, option_depth);
  }
}

// ---- structure ----

Read<MetadataSchema> read_metadata(Node n) {
  // Exactly max_fields keys, so this record is the one that sets that limit. Every field is
  // optional.
  static constexpr Field fields[] = {{"is_multi_part", false}, {"content_type", false}, {"size", false},
                                     {"seq", false},           {"file_name", false},    {"file_type", false},
                                     {"md5", false},           {"description", false}};
  MetadataSchema metadata;
  // In array form each of the eight positions must be given, in the order of `fields`.
  Done done = read_record(n, "struct MetadataSchema", fields, true, [&](std::size_t i, Node v) -> Done {
    auto set_string = [&v](std::optional<fj::StringSchema>& field) -> Done {
      auto schema = read_string_schema(v, Form::Standalone);
      if (!schema) return std::unexpected(schema.error());
      field = std::move(*schema);
      return {};
    };
    auto set_number = [&v](std::optional<fj::NumberSchema<std::uint64_t>>& field) -> Done {
      auto schema = read_number_schema<std::uint64_t>(v, Form::Standalone);
      if (!schema) return std::unexpected(schema.error());
      field = std::move(*schema);
      return {};
    };
    switch (i) {
      case 0: {
        // is_multi_part is a full bool description, so it may be a table or a one-element array.
        auto schema = read_bool_schema(v, true);
        if (!schema) return std::unexpected(schema.error());
        metadata.is_multi_part = *schema;
        return {};
      }
      case 1: return set_string(metadata.content_type);
      case 2: return set_number(metadata.size);
      case 3: return set_number(metadata.seq);
      case 4: return set_string(metadata.file_name);
      case 5: return set_string(metadata.file_type);
      case 6: return set_string(metadata.md5);
      default: return set_string(metadata.description);
    }
  });
  if (!done) return std::unexpected(done.error());
  return metadata;
}

// Each key names a property, and its value is read as a full value description.
Read<Properties> read_properties(Node n) {
  if (!n.is_table()) return fault(n, invalid_type(n, "a map"));
  Properties properties;
  properties.reserve(n.size());
  // Properties are read in file order, so the first bad property in the file is the one reported.
  for (const Member& member : in_file_order(n)) {
    Read<ValueSchema> schema = read_value(member.value, 0);
    if (!schema) return std::unexpected(schema.error());
    // TOML rejects duplicate keys in a table before this point, so each key is stored once.
    properties.emplace(std::string(member.key), std::move(*schema));
  }
  return properties;
}

// Offsets are kept relative to the start of the entry, so they stay valid wherever the entry
// stands in the text.
Offset relative(const EntryRecord& record, Node n) { return n.offset(record.lines) - record.entry.start; }

// record: the entry's places, where the metric's own are noted as metric `index`.
Read<MetricSchema> read_metric(Node n, EntryRecord* record, std::uint32_t index) {
  // Array form: [name, is_historical, is_transient, value, metadata, properties]. Only name and
  // value are required.
  static constexpr Field fields[] = {{"name", true},  {"is_historical", false}, {"is_transient", false},
                                     {"value", true}, {"metadata", false},      {"properties", false}};
  std::optional<std::string> name;
  std::optional<fj::BoolSchema> is_historical;
  std::optional<fj::BoolSchema> is_transient;
  std::optional<ValueSchema> value;
  std::optional<MetadataSchema> metadata;
  std::optional<Properties> properties;
  Done done = read_record(n, "struct MetricSchema", fields, true, [&](std::size_t i, Node v) -> Done {
    auto store = [](auto& field, auto read) -> Done {
      if (!read) return std::unexpected(read.error());
      field = std::move(*read);
      return {};
    };
    // Places are noted before the value is read. If the read fails, the whole reading fails, and
    // read_by_toml resets any places already noted.
    if (record != nullptr) {
      if (i == 0) {
        // Overwrites the placeholder that read_node_device pushed for this metric just before
        // calling here, so each metric owns exactly the last slot of names.
        record->list.names.back() = relative(*record, v);
      } else if (i == 5 && v.is_table()) {
        // The properties of this metric start at `first`. Only that run is sorted, leaving earlier
        // metrics' runs in place.
        const std::size_t first = record->list.properties.size();
        v.each_member([&](const Member& member) {
          record->list.properties.push_back({index, std::string(member.key), relative(*record, member.value)});
        });
        // Sorted by name within the metric, whatever order each_member gives.
        std::sort(record->list.properties.begin() + static_cast<std::ptrdiff_t>(first), record->list.properties.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
      }
    }
    switch (i) {
      case 0: return store(name, read_string(v));
      case 1: return store(is_historical, read_bool_schema(v, true));
      case 2: return store(is_transient, read_bool_schema(v, true));
      case 3: return store(value, read_value(v, 0));
      case 4: return store(metadata, read_metadata(v));
      default: return store(properties, read_properties(v));
    }
  });
  if (!done) return std::unexpected(done.error());
  // name and value are always present here, because both are required and the record reading
  // succeeded.
  return MetricSchema{std::move(*name),      is_historical, is_transient, std::move(*value), std::move(metadata),
                      std::move(properties)};
}

// Turns a toml++ position into the public error, with the message laid out at its line and column
// in the text.
Error parse_error(std::string_view text, const toml::source_position& where, std::string_view message) {
  // Positions are 1-based; an empty document has none of its own.
  const TextPosition position{std::max<std::uint32_t>(where.line, 1), std::max<std::uint32_t>(where.column, 1)};
  return Error::parse_toml(position_message(text, position, message));
}

// Parses the whole text with toml++ and reads the schema from the tree. This is the slowest path,
// and it reports any fault at its position.
std::expected<Schema, Error> read_whole(std::string_view text, std::string_view source, PlacesBuilder* places) {
  toml::table root;
  try {
    // Any syntax fault ends the reading here, before any schema rule is checked.
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return std::unexpected(parse_error(text, e.source().begin, e.description()));
  }
  std::optional<LineIndex> lines;
  // The line index is needed only to turn node positions into offsets for places.
  if (places != nullptr) lines.emplace(text, 0);
  // entries_apart is false, so node_devices is read here and is required.
  Read<Schema> schema = read_schema(Node(root), false, places, lines ? &*lines : nullptr);
  if (!schema) return std::unexpected(parse_error(text, schema.error().where, schema.error().message));
  return std::move(*schema);
}

// The quick reading when the text allows it, else toml++'s.
std::expected<Schema, Error> read_text(std::string_view text, std::string_view source, PlacesBuilder* places) {
  // The quick reading returns nothing, without an error, whenever it cannot be sure. Every fault
  // is therefore reported by the toml++ path.
  if (auto schema = read_quickly(text, places)) return std::move(*schema);
  return read_by_toml(text, source, places);
}

// A share's entries alone when the text shows where the others are; else the whole text, so
// that a fault anywhere is reported as a whole reading reports it.
std::expected<Schema, Error> read_share(std::string_view text, std::string_view source, NodeShare share) {
  // When the quick share reading gives up, the whole text is read and then filtered. A fault in
  // another share's entries then fails this share too.
  if (auto schema = read_share_quickly(text, share)) return std::move(*schema);
  auto schema = read_text(text, source, nullptr);
  // The same choice of nodes as the quick reading, applied afterwards to a complete schema.
  if (schema) keep_share(*schema, share);
  return schema;
}

}  // namespace

// The nesting guard, then the entries read apart when they can be, else the whole document,
// which places every fault.
std::expected<Schema, Error> read_by_toml(std::string_view text, std::string_view source, PlacesBuilder* places) {
  // The nesting depth is checked on the raw text before toml++ parses it, because toml++ recurses
  // per level and could run out of stack first.
  TextLayout layout = scan_layout(text, max_nesting);
  if (layout.too_deep) {
    return std::unexpected(Error::parse_toml(position_message(
        text, *layout.too_deep,
        "tables and arrays nested too deeply: more than " + std::to_string(max_nesting) + " levels")));
  }
  // Starts from empty places, since the reading apart notes them as it goes.
  if (places != nullptr) places->reset();
  // The header list is moved in. If this reading gives up, the whole reading scans the text again
  // itself.
  if (auto schema = read_entries_apart(text, std::move(layout.headers), source, places)) return std::move(*schema);
  // Places noted by a reading apart that failed are all noted again.
  if (places != nullptr) places->reset();
  return read_whole(text, source, places);
}

// Array form: [node, device, metrics]. device may be left out of a table.
Read<NodeDeviceSchema> read_node_device(Node n, EntryRecord* record) {
  static constexpr Field fields[] = {{"node", true}, {"device", false}, {"metrics", true}};
  NodeDeviceSchema entry;
  // The entry's own start must be set before any field is read, because the offsets of its metric
  // fields are relative to it.
  if (record != nullptr) record->entry.start = n.offset(record->lines);
  Done done = read_record(n, "struct NodeDeviceSchema", fields, true, [&](std::size_t i, Node v) -> Done {
    if (i < 2) {
      // Both node and device offsets are absolute. Only the values inside metrics are relative to
      // the entry.
      if (record != nullptr) (i == 0 ? record->entry.node : record->entry.device) = v.offset(record->lines);
      Read<std::string> text = read_string(v);
      if (!text) return std::unexpected(text.error());
      (i == 0 ? entry.node : entry.device.emplace()) = std::move(*text);
      return {};
    }
    // metrics must be an array. Each element is a metric table, or a metric array in the order
    // read_metric expects.
    if (!v.is_array()) return fault(v, invalid_type(v, "a sequence"));
    auto metrics = std::make_shared<MetricList>();
    metrics->reserve(v.size());
    for (std::size_t m = 0; m < v.size(); ++m) {
      // A placeholder name slot, which read_metric overwrites with the name's offset. It is pushed
      // first so that the metric's index and its slot agree.
      if (record != nullptr) record->list.names.push_back(nowhere);
      Read<MetricSchema> metric = read_metric(v.at(m), record, static_cast<std::uint32_t>(m));
      if (!metric) return std::unexpected(metric.error());
      metrics->push_back(std::move(*metric));
    }
    entry.metrics = std::move(metrics);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return entry;
}

// When entries_apart is true, only group_id and timestamp are read here. node_devices is then left
// for the caller to read block by block and is not required.
Read<Schema> read_schema(Node root, bool entries_apart, PlacesBuilder* places, const LineIndex* lines) {
  static constexpr Field fields[] = {{"group_id", true}, {"timestamp", true}, {"node_devices", true}};
  Schema schema;
  // The span drops the third field, so node_devices is neither visited nor reported missing.
  const std::span<const Field> wanted(fields, entries_apart ? 2 : 3);
  Done done = read_record(root, "struct Schema", wanted, false, [&](std::size_t i, Node v) -> Done {
    switch (i) {
      case 0: {
        Read<std::string> text = read_string(v);
        if (!text) return std::unexpected(text.error());
        schema.group_id = std::move(*text);
        if (places != nullptr) places->set_group_id(v.offset(lines));
        return {};
      }
      case 1: {
        Read<fj::TimestampSchema> timestamp = read_timestamp(v, true);
        if (!timestamp) return std::unexpected(timestamp.error());
        // Kept as a shared const value, so that many holders can use one timestamp description.
        schema.timestamp = std::make_shared<const fj::TimestampSchema>(std::move(*timestamp));
        return {};
      }
      default: {
        if (!v.is_array()) return fault(v, invalid_type(v, "a sequence"));
        schema.node_devices.reserve(v.size());
        // Lives only for this array. Each entry passes through it before being stored.
        MetricListPool lists;
        for (std::size_t e = 0; e < v.size(); ++e) {
          std::optional<EntryRecord> record;
          if (places != nullptr) record.emplace(lines);
          Read<NodeDeviceSchema> entry = read_node_device(v.at(e), record ? &*record : nullptr);
          if (!entry) return std::unexpected(entry.error());
          // schema.node_devices.size() is the index the entry is about to get, so add must run
          // before the push_back below.
          if (record) places->add(schema.node_devices.size(), std::move(*record));
          lists.share(*entry);
          schema.node_devices.push_back(std::move(*entry));
        }
        return {};
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  return schema;
}


// Reads the text and keeps it with its places. The places are offsets, so they stay meaningful
// after the text is moved.
std::expected<LocatedSchema, Error> read_located(std::string text, std::string_view source) {
  PlacesBuilder places;
  auto schema = read_text(text, source, &places);
  if (!schema) return std::unexpected(schema.error());
  // finish is called only after a successful reading. On failure the noted places are dropped with
  // the builder.
  return LocatedSchema{std::move(*schema), std::move(text), std::move(places).finish()};
}

// The file's path names the source in any error position.
std::expected<LocatedSchema, Error> read_located_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  return read_located(std::move(*text), path.native());
}

}  // namespace radaz_ivozo::fake_spb::schema_reader

namespace radaz_ivozo::fake_spb {

// No places are collected, so neither reading builds a line index.
std::expected<Schema, Error> Schema::from_str(std::string_view text, std::string_view source) {
  return schema_reader::read_text(text, source, nullptr);
}

// A read or UTF-8 fault is returned before any TOML is read.
std::expected<Schema, Error> Schema::from_file(const std::filesystem::path& path) {
  auto text = schema_reader::read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  return schema_reader::read_text(*text, path.native(), nullptr);
}

// Reads only the entries whose nodes fall in `share`, by the node numbering used in keep_share.
std::expected<Schema, Error> Schema::from_str(std::string_view text, std::string_view source, NodeShare share) {
  return schema_reader::read_share(text, source, share);
}

// The whole file is read into memory even when only one share is kept.
std::expected<Schema, Error> Schema::from_file(const std::filesystem::path& path, NodeShare share) {
  auto text = schema_reader::read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  return schema_reader::read_share(*text, path.native(), share);
}

// Numbers the node ids in the order they first appear. Node k (0-based) belongs to the share when
// k % share.count == share.index. Every entry of a kept node is kept, wherever it stands.
void keep_share(Schema& schema, NodeShare share) {
  std::unordered_map<std::string, bool> kept;  // node id -> of this share
  std::vector<NodeDeviceSchema> mine;
  for (NodeDeviceSchema& entry : schema.node_devices) {
    // Only a node's first entry decides its membership, and later entries of the same node reuse
    // that decision.
    auto [it, first] = kept.try_emplace(entry.node, false);
    // kept.size() - 1 is the new node's number. With count 2 and index 0 and entries of nodes a,
    // b, a, c, the numbers are 0, 1 and 2, so a, a and c are kept.
    if (first) it->second = (kept.size() - 1) % share.count == share.index;
    if (it->second) mine.push_back(std::move(entry));
  }
  // Kept entries stay in their original order.
  schema.node_devices = std::move(mine);
}

}  // namespace radaz_ivozo::fake_spb
