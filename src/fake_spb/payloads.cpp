/*
 * Builds the Sparkplug B birth, death and data payloads of a node or device faker from its metric
 * list. Births fill the metrics of a thread-local scratch payload through `fill_metrics` and then
 * encode it. Data payloads are written in one forward pass by `pb::MetricStream`, using a per-list
 * `DataPlan`. Both paths draw values through `unwrap`, `draw_value` and `draw_scalar`, consume
 * datetime cells in metric order, and reuse the thread's `Scratch` strings, which are reset at the
 * start of each payload. Values stored by `write_value` replace the drawn ones in births and in
 * Sparkplug 3 data, and `seq`/`bdseq` are taken from the shared `counters_` only once the metrics
 * have succeeded.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "fake_spb/faker.hpp"
#include "fake_spb/pb/metric_stream.hpp"
#include "fake_spb/pb/value_types.hpp"
#include "lib/random.hpp"
#include "lib/varint.hpp"

namespace radaz_ivozo::fake_spb {

namespace {

using pb::payload::Metric;
using I = pb::ValueIndex;
using pb::kValueTypes;

// A value kind's row of the value table is the one at its index (option excluded, as it
// has none): the rows must say of each kind what its C++ type says.
template <class S>
struct NumberOf {
  using type = void;
};
// Only number schemas map to their C++ type; every other kind maps to void, so the floating-point
// and integral tests in `row_fits_kind` never match them.
template <class T>
struct NumberOf<fake_json::NumberSchema<T>> {
  using type = T;
};

// Compile-time check that row K of the value table agrees with alternative K of `ValueKind`; for
// example, a `NumberSchema<std::int32_t>` needs a row of width 32 with `is_signed` true.
template <std::size_t K>
constexpr bool row_fits_kind() {
  using S = std::variant_alternative_t<K, ValueKind>;
  using T = typename NumberOf<S>::type;
  // The table must be constexpr for this to be read at compile time.
  constexpr pb::ValueType row = kValueTypes[K];
  if constexpr (std::is_same_v<S, fake_json::BoolSchema>) return row.member == I::kBoolean;
  else if constexpr (std::is_same_v<S, fake_json::StringSchema>) return row.member == I::kString;
  else if constexpr (std::is_same_v<S, fake_json::TimestampSchema>) return row.datatype == pb::DataType::DateTime;
  else if constexpr (std::is_floating_point_v<T>) return row.member == (sizeof(T) == 4 ? I::kFloat : I::kDouble);
  else if constexpr (std::is_integral_v<T>) return row.width == 8 * sizeof(T) && row.is_signed == std::is_signed_v<T>;
  else return false;
}

// Folds the check over every index, so any one mismatching row makes the static_assert below fail
// the build.
template <std::size_t... K>
constexpr bool rows_fit_kinds(std::index_sequence<K...>) {
  return (row_fits_kind<K>() && ...);
}

// `ValueKind` has exactly one alternative more than the table has rows, and that last one is
// `OptionSchema`, so `kind.index()` of any non-option kind is a valid row index.
static_assert(pb::kSchemaValueKinds + 1 == std::variant_size_v<ValueKind>);
static_assert(std::is_same_v<std::variant_alternative_t<pb::kSchemaValueKinds, ValueKind>, OptionSchema>);
static_assert(rows_fit_kinds(std::make_index_sequence<pb::kSchemaValueKinds>{}));

// The datatype of a value description: that of the first kind that is not an option.
std::uint32_t datatype_of(const ValueSchema& schema) {
  // Walks down the option wrappers; for example, option(option(bool)) yields the boolean row's
  // datatype.
  const ValueSchema* s = &schema;
  while (const auto* option = std::get_if<OptionSchema>(&s->kind)) {
    // An option with no inner description has no datatype to report, hence Unknown.
    if (!option->value) return static_cast<std::uint32_t>(pb::DataType::Unknown);
    s = option->value.get();
  }
  return static_cast<std::uint32_t>(kValueTypes[s->kind.index()].datatype);
}

// A number or boolean kind's draw, in the member its row of the value table names.
template <std::size_t K>
[[gnu::always_inline]] inline bool draw_number(const ValueKind& k, pb::Scalar& out) {
  // The member is fixed at compile time per kind, and `member_bits` stores the drawn value in that
  // member's representation.
  constexpr std::uint8_t member = kValueTypes[K].member;
  out.index = member;
  out.bits = pb::member_bits(member, std::get<K>(k).rand_value());
  return true;
}

// The value a leaf description draws (one of the common six members of a value oneof), the
// one draw that births, data and properties share; the member comes from the value table.
// `cell` is the leaf's datetime cell, when it is a datetime. False when the generator fails,
// its error in failure.
template <class Strings>
[[gnu::always_inline]] inline bool draw_scalar(const ValueSchema& leaf, Strings& strings,
                                               fake_json::TimestampCell* cell, pb::Scalar& out,
                                               std::optional<fake_json::Error>& failure) {
  const ValueKind& k = leaf.kind;
  // Literal cases instantiate `draw_number<K>` for each alternative, so `std::get<K>` always
  // matches the index just tested and cannot throw.
  switch (k.index()) {
    case 0: return draw_number<0>(k, out);
    case 1: return draw_number<1>(k, out);
    case 2: return draw_number<2>(k, out);
    case 3: return draw_number<3>(k, out);
    case 4: return draw_number<4>(k, out);
    case 5: return draw_number<5>(k, out);
    case 6: return draw_number<6>(k, out);
    case 7: return draw_number<7>(k, out);
    case 8: return draw_number<8>(k, out);
    case 9: return draw_number<9>(k, out);
    case 10: return draw_number<10>(k, out);
    case 11: {
      // Fixed texts and samples are borrowed from the schema, which outlives the payload,
      // rather than copied into scratch text and copied again into the payload. The draws
      // are those of StringSchema::append_value: one index per sample pick.
      const fake_json::StringSchema& g = std::get<11>(k);
      out.index = kValueTypes[11].member;
      if (const auto* fixed = std::get_if<fake_json::StringSchema::Fixed>(&g.variant)) {
        out.text = fixed->value;
        return true;
      }
      if (const auto* samples = std::get_if<fake_json::StringSchema::Samples>(&g.variant)) {
        // An empty sample list falls through to `append_value` below rather than indexing an empty
        // vector.
        if (!samples->values.empty()) [[likely]] {
          out.text = samples->values[random_index(samples->values.size())];
          return true;
        }
      }
      // Each call takes its own scratch string, so texts drawn earlier for the same payload are
      // not cleared by this one.
      std::string& text = strings.next_string();
      if (auto r = g.append_value(text); !r) [[unlikely]] {
        failure = std::move(r.error());
        return false;
      }
      out.text = text;
      return true;
    }
    case 12: {
      // `cell` is non-null here because `generate` and `write_data` always hand a datetime leaf
      // its cell.
      auto v = std::get<12>(k).next_value(*cell);
      if (!v) [[unlikely]] {
        failure = std::move(v.error());
        return false;
      }
      constexpr std::uint8_t member = kValueTypes[12].member;
      out.index = member;
      out.bits = pb::member_bits(member, *v);
      return true;
    }
    // Option kinds never reach this point, because `unwrap` has already removed them.
    default:
      out.index = I::kNone;  // unreachable: options are unwrapped before the leaf
      return true;
  }
}

// A value description unwrapped: the coins of its option wrappers and the first description
// that is not an option (null when the wrappers end in an empty option).
struct Unwrapped {
  // Counts only wrappers that have an inner description.
  std::uint32_t coins = 0;
  const ValueSchema* leaf = nullptr;
};

// For example, option(option(int)) gives coins 2 and the int leaf, option(option()) gives coins 1
// and a null leaf, and a bare option() gives coins 0 and a null leaf.
Unwrapped unwrap(const ValueSchema& schema) {
  Unwrapped u{0, &schema};
  while (const auto* option = std::get_if<OptionSchema>(&u.leaf->kind)) {
    if (!option->value) return {u.coins, nullptr};
    ++u.coins;
    u.leaf = option->value.get();
  }
  return u;
}

// The value of a description behind `coins` option wrappers: every wrapper draws a fair coin,
// and a false draw leaves the value none.
template <class Strings>
[[gnu::always_inline]] inline bool draw_value(std::uint32_t coins, const ValueSchema* leaf, Strings& strings,
                                              fake_json::TimestampCell* cell, pb::Scalar& out,
                                              std::optional<fake_json::Error>& failure) {
  // Set first so that every early return below leaves the value as none.
  out.index = I::kNone;
  // Each wrapper must win its coin for the value to be drawn: with 2 coins a value appears on
  // about one draw in four.
  for (; coins > 0; --coins) {
    if (!random_bool()) return true;
  }
  // Even when every coin is won, an empty option still yields none.
  if (leaf == nullptr) return true;
  return draw_scalar(*leaf, strings, cell, out, failure);
}

// Generates one value into a value oneof of the generic messages and says whether a value is
// present. A datetime takes the next of `cells` whether or not its coins let it draw.
template <class Value, class Strings>
std::expected<bool, fake_json::Error> generate(const ValueSchema& schema, Value& out,
                                               Strings& strings, fake_json::TimestampCell*& cells) {
  // The cell is taken before the coins are thrown, so each datetime keeps the same cell whether or
  // not it draws; `plan_of` relies on this fixed numbering.
  const Unwrapped u = unwrap(schema);
  fake_json::TimestampCell* cell = nullptr;
  if (u.leaf != nullptr && std::holds_alternative<fake_json::TimestampSchema>(u.leaf->kind)) cell = cells++;
  pb::Scalar value;
  std::optional<fake_json::Error> failure;
  if (!draw_value(u.coins, u.leaf, strings, cell, value, failure)) return std::unexpected(std::move(*failure));
  // Written even when the value is none, so a reused value oneof does not keep the previous
  // payload's value.
  pb::set_value(out, value);
  return value.index != I::kNone;
}

// An absent flag schema leaves the field unset; a present one draws a boolean each time.
std::optional<bool> flag(const std::optional<fake_json::BoolSchema>& g) {
  if (!g) return std::nullopt;
  return g->rand_value();
}

template <class Strings>
std::expected<void, fake_json::Error> fill_text(const std::optional<fake_json::StringSchema>& g,
                                                std::optional<std::string_view>& field,
                                                Strings& strings) {
  // Reset so that a field reused from the previous payload does not carry its old text.
  if (!g) {
    field.reset();
    return {};
  }
  std::string& text = strings.next_string();
  if (auto r = g->append_value(text); !r) return std::unexpected(r.error());
  field = text;
  return {};
}

template <class Strings>
std::expected<void, fake_json::Error> fill_metadata(const MetadataSchema& schema,
                                                    pb::payload::MetaData& out,
                                                    Strings& strings) {
  // The fields are drawn in declaration order: multipart, content type, size, seq, file name, file
  // type, md5, description. The data path depends on the same order.
  out.is_multi_part = flag(schema.is_multi_part);
  if (auto r = fill_text(schema.content_type, out.content_type, strings); !r) return r;
  out.size = schema.size ? std::optional(schema.size->rand_value()) : std::nullopt;
  out.seq = schema.seq ? std::optional(schema.seq->rand_value()) : std::nullopt;
  if (auto r = fill_text(schema.file_name, out.file_name, strings); !r) return r;
  if (auto r = fill_text(schema.file_type, out.file_type, strings); !r) return r;
  if (auto r = fill_text(schema.md5, out.md5, strings); !r) return r;
  return fill_text(schema.description, out.description, strings);
}

template <class Strings>
std::expected<void, fake_json::Error> fill_properties(const Properties& schema,
                                                      pb::payload::PropertySet& out,
                                                      Strings& strings, fake_json::TimestampCell*& cells) {
  // Cleared, not rebuilt: the vectors keep their capacity from the last payload.
  out.keys.clear();
  out.values.clear();
  // Keys and values are pushed in pairs, so index i of each refers to the same property.
  for (const auto& [key, value] : schema) {
    out.keys.emplace_back(key);
    pb::payload::PropertyValue& pv = out.values.emplace_back();
    pv.type = datatype_of(value);
    // `cells` is passed by reference, so each datetime property advances the shared cell pointer.
    auto present = generate(value, pv.value, strings, cells);
    if (!present) return std::unexpected(present.error());
    pv.is_null = !*present;
  }
  return {};
}

// "name: <name>, alias: <alias>" for every metric of a birth that carries an alias.
void add_birth_lines(std::string& lines, std::span<const Metric> metrics) {
  // Metrics without an alias are skipped; this includes the node-control metrics of
  // `birth_payload_at`, which carry none.
  for (const Metric& m : metrics) {
    if (!m.alias) continue;
    lines += "name: ";
    lines += *m.name;
    lines += ", alias: ";
    char digits[24];
    // `to_chars` writes the decimal digits without a terminator and returns their end, and that
    // end bounds the append.
    lines.append(digits, std::to_chars(digits, digits + sizeof digits, *m.alias).ptr);
    lines += '\n';
  }
}

// Rebirth is a boolean metric, always reported as false.
Metric rebirth_metric(std::uint64_t timestamp) {
  Metric m;
  m.name = kRebirthMetric;
  m.timestamp = timestamp;
  m.datatype = static_cast<std::uint32_t>(pb::DataType::Boolean);
  m.value.emplace<I::kBoolean>(false);
  return m;
}

}  // namespace

// Maps the held type to its value-oneof member. Strings keep their text, and every other type is
// stored through `member_bits`. The static_assert rejects at compile time any alternative outside
// the common members.
pb::Scalar scalar_of(const WrittenValue& written) {
  return std::visit(
      [](const auto& v) -> pb::Scalar {
        constexpr std::uint8_t member = pb::kMemberOf<std::decay_t<decltype(v)>>;
        static_assert(member != I::kNone, "a written value is one of the common members");
        if constexpr (member == I::kString) {
          return {member, 0, v};
        } else {
          return {member, pb::member_bits(member, v), {}};
        }
      },
      written);
}

// The datatype is passed in because `birth_payload` sends UInt64 and `birth_payload_at` sends
// Int64.
Metric bdseq_metric(std::uint64_t timestamp, std::uint64_t bdseq, pb::DataType datatype) {
  Metric m;
  m.name = kBdSeqMetric;
  m.timestamp = timestamp;
  m.datatype = static_cast<std::uint32_t>(datatype);
  m.value.emplace<I::kLong>(bdseq);
  return m;
}

// Only a node's death carries the bdSeq metric; a device's death has no metrics.
pb::Bytes encode_death(std::uint64_t timestamp, const std::optional<Metric>& bdseq, std::optional<std::uint8_t> seq) {
  pb::Payload payload;
  payload.timestamp = timestamp;
  if (bdseq) payload.metrics.push_back(*bdseq);
  payload.seq = seq;
  return pb::encode(payload);
}

// One scratch per thread: a span or view returned from it stays valid only until the same thread
// builds its next payload.
NodeDeviceFaker::Scratch& NodeDeviceFaker::thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Strings are reused across payloads and keep their capacity. For example, with 3 strings and
// `strings_used` 3, a fourth is added, returned, and `strings_used` becomes 4.
std::string& NodeDeviceFaker::Scratch::next_string() {
  if (strings_used == strings.size()) strings.emplace_back();
  std::string& s = strings[strings_used++];
  s.clear();
  return s;
}

std::expected<std::uint64_t, Error> NodeDeviceFaker::payload_timestamp() const {
  auto v = timestamp_->next_value();
  if (!v) return std::unexpected(Error::fake_json(v.error()));
  return static_cast<std::uint64_t>(*v);
}

std::expected<void, Error> NodeDeviceFaker::fill_metrics(std::span<Metric> out, bool birth,
                                                         std::uint64_t timestamp) {
  // `out` must hold at least one entry per schema; `metric_values` sizes it that way.
  const MetricList& schemas = *metrics_;
  Scratch& scratch = thread_scratch();
  fake_json::TimestampCell* cells = datetime_cells();
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const MetricSchema& schema = schemas[i];
    Metric& m = out[i];
    // Only births carry names; data metrics rely on the alias alone.
    m.alias = metric_alias(i);
    if (birth) m.name = schema.name;
    else m.name.reset();
    m.timestamp = timestamp;
    m.datatype = datatype_of(schema.value);
    auto present = generate(schema.value, m.value, scratch, cells);
    if (!present) return std::unexpected(Error::fake_json(present.error()));
    m.is_null = !*present;
    m.is_historical = flag(schema.is_historical);
    m.is_transient = flag(schema.is_transient);
    if (schema.metadata) {
      // An existing metadata object is reused to keep its buffers; otherwise one is created in
      // place.
      auto r = fill_metadata(*schema.metadata, m.metadata ? *m.metadata : m.metadata.emplace(),
                             scratch);
      if (!r) return std::unexpected(Error::fake_json(r.error()));
    } else {
      m.metadata.reset();
    }
    if (schema.properties) {
      auto r = fill_properties(*schema.properties,
                               m.properties ? *m.properties : m.properties.emplace(), scratch, cells);
      if (!r) return std::unexpected(Error::fake_json(r.error()));
    } else {
      m.properties.reset();
    }
  }
  return {};
}

std::expected<std::span<const Metric>, Error> NodeDeviceFaker::metric_values(
    bool birth, std::uint64_t timestamp) {
  Scratch& scratch = thread_scratch();
  // Recycles this thread's scratch strings, so text drawn for the previous payload may be
  // overwritten from here on.
  scratch.strings_used = 0;
  // Births and data use separate vectors, so building one does not disturb the other.
  std::vector<Metric>& metrics = birth ? scratch.birth.metrics : scratch.data.metrics;
  // A node's birth keeps its first two places for the node-control metrics.
  const std::size_t offset = birth && is_node() ? 2 : 0;
  // `resize` keeps entries 0 and 1, which `birth_payload` filled just before this call on the same
  // vector.
  metrics.resize(offset + metrics_->size());
  const std::span<Metric> out = std::span(metrics).subspan(offset);
  if (auto r = fill_metrics(out, birth, timestamp); !r) return std::unexpected(r.error());
  return out;
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::birth_payload(std::string& name_lines) {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  // This is the same payload `metric_values` fills, so the two node-control metrics set here
  // survive its resize.
  pb::Payload& payload = thread_scratch().birth;
  if (is_node()) {
    payload.metrics.resize(2 + metrics_->size());
    // `fetch_add` returns the value before the increment, so this birth carries the old counter
    // value and the next birth carries one more.
    payload.metrics[0] = bdseq_metric(*timestamp, counters_->bdseq.fetch_add(1), pb::DataType::UInt64);
    payload.metrics[0].alias = get_alias(kBdSeqMetric);
    payload.metrics[1] = rebirth_metric(*timestamp);
    payload.metrics[1].alias = get_alias(kRebirthMetric);
  }
  // A failure here leaves the bdSeq taken above spent, and no seq taken.
  if (auto values = metric_values(true, *timestamp); !values) return std::unexpected(values.error());
  // `seq` is taken only after every metric has been drawn, so a failed draw does not consume a
  // sequence number.
  return encode_birth(*timestamp, counters_->seq.fetch_add(1), name_lines);
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::encode_birth(std::uint64_t timestamp, std::uint8_t seq,
                                                              std::string& name_lines) {
  pb::Payload& payload = thread_scratch().birth;
  // Entries with a written value override the drawn value and are never null; entries without one
  // keep their draw.
  if (written_) {
    const std::size_t offset = is_node() ? 2 : 0;
    for (std::size_t i = 0; i < metrics_->size(); ++i) {
      if (!(*written_)[i]) continue;
      Metric& m = payload.metrics[offset + i];
      pb::set_value(m.value, scalar_of(*(*written_)[i]));
      m.is_null = false;
    }
  }
  // Lines are appended, not replaced, and they include the node-control metrics whenever those
  // have aliases.
  add_birth_lines(name_lines, payload.metrics);
  payload.timestamp = timestamp;
  payload.seq = seq;
  return pb::encode(payload);
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::death_payload() {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  std::optional<Metric> bdseq;
  // Reads the bdSeq counter without advancing it.
  if (is_node()) bdseq = bdseq_metric(*timestamp, counters_->bdseq.load(), pb::DataType::UInt64);
  return encode_death(*timestamp, bdseq, counters_->seq.fetch_add(1));
}

// The data path draws each metric's value and hands it to the metric stream (pb/), which
// writes the bytes in one forward pass: what the list decides of each metric (datatype,
// options, where the value comes from) is read from the plan, worked out once per list.
std::shared_ptr<const NodeDeviceFaker::DataPlan> NodeDeviceFaker::plan_of(const MetricList& metrics) {
  // For each metric, records its datatype, coins and leaf. `first_cell` is the running total of
  // `datetime_count` over the metrics before it. `property_cell` skips the cells of the metric's
  // own value. This reproduces the cell order that `fill_metrics` walks with a single pointer, so
  // both paths give each datetime the same cell.
  auto plan = std::make_shared<DataPlan>();
  plan->metrics.reserve(metrics.size());
  for (const MetricSchema& schema : metrics) {
    DataMetric d;
    d.datatype = static_cast<std::uint8_t>(datatype_of(schema.value));
    const Unwrapped u = unwrap(schema.value);
    d.coins = static_cast<std::uint16_t>(u.coins);
    d.leaf = u.leaf;
    d.first_cell = static_cast<std::uint32_t>(plan->datetimes);
    d.property_cell = d.first_cell + static_cast<std::uint32_t>(datetime_count(schema.value));
    plan->datetimes += datetime_count(schema);
    // A plain metric has no optional fields, so the stream is given no extras for it.
    d.plain = !schema.is_historical && !schema.is_transient && !schema.metadata && !schema.properties;
    plan->metrics.push_back(d);
  }
  return plan;
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::data_payload() {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  // The 0 is ignored here, because the non-Sparkplug-3 path takes its seq from the counter.
  return write_data<false>(*timestamp, 0);
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::data_payload_at(std::uint64_t timestamp, std::uint8_t seq) {
  return write_data<true>(timestamp, seq);
}

namespace {
// For a negative shift, the magnitude is computed as -(shift+1)+1 so that negating INT64_MIN does
// not overflow, and the result is clamped at 0. For example, 100 with shift -30 gives 70, and with
// -150 gives 0.
std::uint64_t shifted(std::uint64_t timestamp, std::int64_t shift) {
  if (shift >= 0) return timestamp + static_cast<std::uint64_t>(shift);
  const std::uint64_t back = static_cast<std::uint64_t>(-(shift + 1)) + 1;
  return back > timestamp ? 0 : timestamp - back;
}
}  // namespace

std::expected<pb::Bytes, Error> NodeDeviceFaker::data_payload(const DataOptions& options) {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  return write_data<false>(shifted(*timestamp, options.timestamp_shift), 0, &options);
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::data_payload_at(std::uint64_t timestamp, std::uint8_t seq,
                                                                 const DataOptions& options) {
  return write_data<true>(shifted(timestamp, options.timestamp_shift), seq, &options);
}

template <bool kSparkplug3>
std::expected<pb::Bytes, Error> NodeDeviceFaker::write_data(std::uint64_t timestamp, std::uint8_t given_seq,
                                                            const DataOptions* options) {
  Scratch& scratch = thread_scratch();
  scratch.strings_used = 0;
  // The stream writes into the thread's `data_bytes`, and `p` is threaded through every metric
  // call up to `finish`.
  pb::MetricStream stream(scratch.data_bytes, timestamp);
  pb::MetricStream::Out p = stream.start();

  const MetricList& schemas = *metrics_;
  const std::size_t count = schemas.size();
  const DataMetric* plans = plan_->metrics.data();
  fake_json::TimestampCell* cells = datetime_cells();
  std::optional<fake_json::Error> failure;
  // The unknown alias is given once, to the first metric actually written after the changed
  // filter.
  bool unknown_alias_pending = options != nullptr && options->unknown_alias;
  for (std::size_t i = 0; i < count; ++i) {
    const DataMetric& d = plans[i];
    // Met in file order, so that the first payload numbers them as a birth would.
    std::uint64_t alias = metric_alias(i);
    if (options != nullptr) [[unlikely]] {
      // Bit i%64 of word i/64: metric 70 is bit 6 of word 1. An empty set writes every metric. A
      // skipped metric draws nothing, and the plan's fixed cell offsets keep later datetimes on
      // their own cells.
      if (!options->changed.empty() && (options->changed[i / 64] >> (i % 64) & 1) == 0) continue;
      if (unknown_alias_pending) {
        alias = kUnknownAlias;
        unknown_alias_pending = false;
      }
    }

    pb::Scalar value;
    bool generate_value = true;
    // In Sparkplug 3 mode a written value is sent instead of a draw, and its cell is left
    // untouched.
    if constexpr (kSparkplug3) {
      if (written_ && (*written_)[i]) {
        value = scalar_of(*(*written_)[i]);
        generate_value = false;
      }
    }
    if (generate_value && !draw_value(d.coins, d.leaf, scratch, cells + d.first_cell, value, failure))
        [[unlikely]] {
      return std::unexpected(Error::fake_json(std::move(*failure)));
    }
    // In Sparkplug 3 mode the datatype is left out of data metrics.
    const std::optional<std::uint8_t> datatype = kSparkplug3 ? std::nullopt : std::optional(d.datatype);
    if (d.plain) [[likely]] {
      p = stream.metric(p, alias, datatype, value, nullptr);
      continue;
    }
    // Drawn in the order of the fields, as the generic path draws them.
    const MetricSchema& schema = schemas[i];
    // The flags are drawn before metadata and properties, in the same order as `fill_metrics`.
    pb::MetricExtras extras{flag(schema.is_historical), flag(schema.is_transient), nullptr, nullptr};
    if (schema.metadata) {
      // Every non-plain metric overwrites the same scratch metadata and properties, so each is
      // handed to the stream only for this metric.
      auto r = fill_metadata(*schema.metadata, scratch.metadata, scratch);
      if (!r) return std::unexpected(Error::fake_json(r.error()));
      extras.metadata = &scratch.metadata;
    }
    if (schema.properties) {
      // A local copy starting at the plan's offset, so the shared `cells` base is not moved.
      fake_json::TimestampCell* property_cells = cells + d.property_cell;
      auto r = fill_properties(*schema.properties, scratch.properties, scratch, property_cells);
      if (!r) return std::unexpected(Error::fake_json(r.error()));
      extras.properties = &scratch.properties;
    }
    p = stream.metric(p, alias, datatype, value, &extras);
  }

  // The counter is advanced only after every metric has succeeded; Sparkplug 3 mode uses the
  // caller's seq instead.
  const std::uint8_t seq = kSparkplug3 ? given_seq : counters_->seq.fetch_add(1);
  return stream.finish(p, seq);
}

}  // namespace radaz_ivozo::fake_spb

namespace radaz_ivozo::fake_spb {

// The counter is left just past the run: `first` 10 with 5 metrics leaves it at 15.
void NodeDeviceFaker::assign_aliases(std::uint64_t first) {
  aliases_.assign_run(first, metrics_->size());
  counters_->alias = first + metrics_->size();
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::birth_payload_at(std::uint64_t timestamp, std::uint8_t seq,
                                                                  std::uint64_t bdseq, std::string& name_lines) {
  // Shares the birth scratch with `birth_payload`; assigning fresh metrics at 0 and 1 below drops
  // any aliases an earlier birth gave them.
  pb::Payload& payload = thread_scratch().birth;
  if (is_node()) {
    // Neither carries an alias: a host must find both by name, in every session.
    payload.metrics.resize(2 + metrics_->size());
    // Here the bdSeq comes from the caller rather than the counter, and is sent as Int64.
    payload.metrics[0] = bdseq_metric(timestamp, bdseq, pb::DataType::Int64);
    payload.metrics[1] = rebirth_metric(timestamp);
  }
  // `metric_values` leaves entries 0 and 1 in place and fills the schema metrics after them.
  if (auto values = metric_values(true, timestamp); !values) return std::unexpected(values.error());
  return encode_birth(timestamp, seq, name_lines);
}

// An index past the list is ignored. The vector is created on the first write, sized to the list
// with every entry empty.
void NodeDeviceFaker::write_value(std::size_t i, WrittenValue value) {
  if (i >= metrics_->size()) return;
  if (!written_) written_ = std::make_shared<std::vector<std::optional<WrittenValue>>>(metrics_->size());
  (*written_)[i] = std::move(value);
}

// Linear search in list order; with duplicate names, the first match wins.
std::optional<std::size_t> NodeDeviceFaker::metric_index(std::string_view name) const {
  for (std::size_t i = 0; i < metrics_->size(); ++i) {
    if ((*metrics_)[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> NodeDeviceFaker::metric_index_of_alias(std::uint64_t alias) const {
  return aliases_.index_of(alias);
}

// `i` must be less than the metric count; it is not checked here.
std::uint32_t NodeDeviceFaker::metric_datatype(std::size_t i) const { return datatype_of((*metrics_)[i].value); }

}  // namespace radaz_ivozo::fake_spb
