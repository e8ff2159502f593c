#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "fake_spb/faker.hpp"
#include "lib/output.hpp"
#include "lib/random.hpp"
#include "lib/varint.hpp"

namespace radaz_ivozo::fake_spb {

namespace {

using pb::payload::Metric;
using I = pb::ValueIndex;


// Sparkplug datatype of each value kind, in the order of ValueKind (option excluded).
constexpr std::uint32_t kDataTypes[] = {11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13};
static_assert(std::size(kDataTypes) + 1 == std::variant_size_v<ValueKind>);

// The datatype of a value description: that of the first kind that is not an option.
std::uint32_t datatype_of(const ValueSchema& schema) {
  const ValueSchema* s = &schema;
  while (const auto* option = std::get_if<OptionSchema>(&s->kind)) {
    if (!option->value) return static_cast<std::uint32_t>(pb::DataType::Unknown);
    s = option->value.get();
  }
  return kDataTypes[s->kind.index()];
}

template <class G, class... Ts>
constexpr bool is_number_of = (std::is_same_v<G, fake_json::NumberSchema<Ts>> || ...);

// Generates one value into a value oneof (of Metric or PropertyValue, whose first members
// share their indices) and says whether a value is present. Every option wrapper draws a
// fair coin; a false draw leaves the value absent. A datetime takes the next of `cells`
// whether or not its coins let it draw.
template <class Value, class Strings>
std::expected<bool, fake_json::Error> generate(const ValueSchema& schema, Value& out,
                                               Strings& strings, fake_json::TimestampCell*& cells) {
  const ValueSchema* s = &schema;
  std::size_t coins = 0;
  while (const auto* option = std::get_if<OptionSchema>(&s->kind)) {
    if (!option->value) {
      s = nullptr;
      break;
    }
    ++coins;
    s = option->value.get();
  }
  fake_json::TimestampCell* cell = nullptr;
  if (s != nullptr && std::holds_alternative<fake_json::TimestampSchema>(s->kind)) cell = cells++;
  for (; coins > 0; --coins) {
    if (!random_bool()) {
      out.template emplace<I::kNone>();
      return false;
    }
  }
  if (s == nullptr) {
    out.template emplace<I::kNone>();
    return false;
  }
  return std::visit(
      [&](const auto& g) -> std::expected<bool, fake_json::Error> {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, fake_json::BoolSchema>) {
          out.template emplace<I::kBoolean>(g.rand_value());
        } else if constexpr (is_number_of<G, std::int8_t, std::int16_t, std::int32_t>) {
          // Sign-extended to 32 bits, carried as the unsigned bits.
          out.template emplace<I::kInt>(
              static_cast<std::uint32_t>(static_cast<std::int32_t>(g.rand_value())));
        } else if constexpr (is_number_of<G, std::uint8_t, std::uint16_t>) {
          out.template emplace<I::kInt>(static_cast<std::uint32_t>(g.rand_value()));
        } else if constexpr (is_number_of<G, std::int64_t, std::uint32_t, std::uint64_t>) {
          // uint32 goes to the 64-bit field too: the 32-bit one is the signed kinds' home.
          out.template emplace<I::kLong>(static_cast<std::uint64_t>(g.rand_value()));
        } else if constexpr (is_number_of<G, float>) {
          out.template emplace<I::kFloat>(g.rand_value());
        } else if constexpr (is_number_of<G, double>) {
          out.template emplace<I::kDouble>(g.rand_value());
        } else if constexpr (std::is_same_v<G, fake_json::StringSchema>) {
          std::string& text = strings.next_string();
          if (auto r = g.append_value(text); !r) return std::unexpected(r.error());
          out.template emplace<I::kString>(text);
        } else if constexpr (std::is_same_v<G, fake_json::TimestampSchema>) {
          auto v = g.next_value(*cell);
          if (!v) return std::unexpected(v.error());
          out.template emplace<I::kLong>(static_cast<std::uint64_t>(*v));
        } else {
          static_assert(std::is_same_v<G, OptionSchema>);
          out.template emplace<I::kNone>();  // unreachable: options were unwrapped above
          return false;
        }
        return true;
      },
      s->kind);
}

std::optional<bool> flag(const std::optional<fake_json::BoolSchema>& g) {
  if (!g) return std::nullopt;
  return g->rand_value();
}

template <class Strings>
std::expected<void, fake_json::Error> fill_text(const std::optional<fake_json::StringSchema>& g,
                                                std::optional<std::string_view>& field,
                                                Strings& strings) {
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
  for (const auto& [key, value] : schema) {
    out.keys.emplace_back(key);
    pb::payload::PropertyValue& pv = out.values.emplace_back();
    pv.type = datatype_of(value);
    auto present = generate(value, pv.value, strings, cells);
    if (!present) return std::unexpected(present.error());
    pv.is_null = !*present;
  }
  return {};
}

void add_birth_line(std::string& lines, std::string_view name, std::uint64_t alias) {
  lines += "name: ";
  lines += name;
  lines += ", alias: ";
  char digits[24];
  lines.append(digits, std::to_chars(digits, digits + sizeof digits, alias).ptr);
  lines += '\n';
}

Metric node_control(std::string_view name, std::uint64_t alias, std::uint64_t timestamp,
                    pb::DataType datatype) {
  Metric m;
  m.name = name;
  m.alias = alias;
  m.timestamp = timestamp;
  m.datatype = static_cast<std::uint32_t>(datatype);
  return m;
}

// ---- the data path's writer ----

// Field tags of the data path, each one byte: (field number << 3) | wire type.
constexpr std::uint8_t kTagPayloadTimestamp = 0x08;  // 1, varint
constexpr std::uint8_t kTagMetric = 0x12;            // 2, length-delimited
constexpr std::uint8_t kTagPayloadSeq = 0x18;        // 3, varint
constexpr std::uint8_t kTagAlias = 0x10;             // Metric 2, varint
constexpr std::uint8_t kTagMetricTimestamp = 0x18;   // Metric 3, varint
constexpr std::uint8_t kTagDatatype = 0x20;          // Metric 4, varint
constexpr std::uint8_t kTagHistorical = 0x28;        // Metric 5, varint
constexpr std::uint8_t kTagTransient = 0x30;         // Metric 6, varint
constexpr std::uint8_t kTagIsNull = 0x38;            // Metric 7, varint
constexpr std::uint8_t kTagMetadata = 0x42;          // Metric 8, length-delimited
constexpr std::uint8_t kTagProperties = 0x4a;        // Metric 9, length-delimited
constexpr std::uint8_t kTagInt = 0x50;               // Metric 10, varint
constexpr std::uint8_t kTagLong = 0x58;              // Metric 11, varint
constexpr std::uint8_t kTagFloat = 0x65;             // Metric 12, fixed32
constexpr std::uint8_t kTagDouble = 0x69;            // Metric 13, fixed64
constexpr std::uint8_t kTagBoolean = 0x70;           // Metric 14, varint
constexpr std::uint8_t kTagString = 0x7a;            // Metric 15, length-delimited

// Room that the fixed-size parts of a metric may touch: tag, length, the alias field (tag and
// a varint written as a word, or ten bytes), the timestamp field copied as 16 bytes, datatype,
// flags and is_null.
constexpr std::size_t kMetricHeadRoom = 2 + 16 + 16 + 2 + 2 + 2 + 2;
// A value field: tag and a varint (written as a word, or ten bytes), or a length before a text.
constexpr std::size_t kValueRoom = 16;

// A generated metric value waiting for its field: the tag (0: no value) and its content.
struct DataValue {
  DataValue() = default;
  DataValue(std::uint8_t t, std::uint64_t b, std::string_view s = {}) : tag(t), bits(b), text(s) {}

  std::uint8_t tag = 0;
  std::uint64_t bits = 0;  // varint value, or the bits of a float or double
  std::string_view text;
};

// The value of a data metric into out: the coins of its options, then its leaf generator.
// False when the generator fails, its error in failure.
template <class Strings>
[[gnu::always_inline]] inline bool data_value(const auto& d, Strings& strings, fake_json::TimestampCell* cells,
                                              DataValue& out, std::optional<fake_json::Error>& failure) {
  out.tag = 0;
  for (std::uint32_t c = d.coins; c > 0; --c) {
    if (!random_bool()) return true;
  }
  if (d.leaf == nullptr) return true;
  const ValueKind& k = d.leaf->kind;
  const auto set = [&out](std::uint8_t tag, std::uint64_t bits) {
    out.tag = tag;
    out.bits = bits;
    return true;
  };
  switch (k.index()) {
    case 0: return set(kTagBoolean, std::get<0>(k).rand_value());
    // Sign-extended to 32 bits, carried as the unsigned bits.
    case 1: return set(kTagInt, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::get<1>(k).rand_value())));
    case 2: return set(kTagInt, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::get<2>(k).rand_value())));
    case 3: return set(kTagInt, static_cast<std::uint32_t>(std::get<3>(k).rand_value()));
    case 4: return set(kTagLong, static_cast<std::uint64_t>(std::get<4>(k).rand_value()));
    case 5: return set(kTagInt, std::get<5>(k).rand_value());
    case 6: return set(kTagInt, std::get<6>(k).rand_value());
    // uint32 goes to the 64-bit field too: the 32-bit one is the signed kinds' home.
    case 7: return set(kTagLong, std::get<7>(k).rand_value());
    case 8: return set(kTagLong, std::get<8>(k).rand_value());
    case 9: return set(kTagFloat, std::bit_cast<std::uint32_t>(std::get<9>(k).rand_value()));
    case 10: return set(kTagDouble, std::bit_cast<std::uint64_t>(std::get<10>(k).rand_value()));
    case 11: {
      // Fixed texts and samples are borrowed from the schema, which outlives the payload,
      // rather than copied into scratch text and copied again into the payload. The draws
      // are those of StringSchema::append_value: one index per sample pick.
      const fake_json::StringSchema& g = std::get<11>(k);
      out.tag = kTagString;
      if (const auto* fixed = std::get_if<fake_json::StringSchema::Fixed>(&g.variant)) {
        out.text = fixed->value;
        return true;
      }
      if (const auto* samples = std::get_if<fake_json::StringSchema::Samples>(&g.variant)) {
        if (!samples->values.empty()) [[likely]] {
          out.text = samples->values[random_index(samples->values.size())];
          return true;
        }
      }
      std::string& text = strings.next_string();
      if (auto r = g.append_value(text); !r) [[unlikely]] {
        failure = std::move(r.error());
        return false;
      }
      out.text = text;
      return true;
    }
    case 12: {
      auto v = std::get<12>(k).next_value(cells[d.first_cell]);
      if (!v) [[unlikely]] {
        failure = std::move(v.error());
        return false;
      }
      return set(kTagLong, static_cast<std::uint64_t>(*v));
    }
    default: return true;  // options were unwrapped into the DataMetric
  }
}

// A written value as the data path writes it; the text stays with the faker.
DataValue written_data_value(const WrittenValue& written) {
  switch (written.index()) {
    case 0: return DataValue(kTagInt, std::get<0>(written));
    case 1: return DataValue(kTagLong, std::get<1>(written));
    case 2: return DataValue(kTagFloat, std::bit_cast<std::uint32_t>(std::get<2>(written)));
    case 3: return DataValue(kTagDouble, std::bit_cast<std::uint64_t>(std::get<3>(written)));
    case 4: return DataValue(kTagBoolean, std::get<4>(written) ? 1 : 0);
    default: return DataValue(kTagString, 0, std::get<5>(written));
  }
}

// The same into a value oneof of the generic messages.
void set_written_value(const WrittenValue& written, Metric::Value& out) {
  switch (written.index()) {
    case 0: out.emplace<I::kInt>(std::get<0>(written)); break;
    case 1: out.emplace<I::kLong>(std::get<1>(written)); break;
    case 2: out.emplace<I::kFloat>(std::get<2>(written)); break;
    case 3: out.emplace<I::kDouble>(std::get<3>(written)); break;
    case 4: out.emplace<I::kBoolean>(std::get<4>(written)); break;
    default: out.emplace<I::kString>(std::get<5>(written)); break;
  }
}

// Forward writers over a buffer kept from one payload to the next. Each takes the current
// end of what is written and returns the new one: the position travels in a register, not
// through memory (byte stores may alias anything, so a position in memory would be reloaded
// after each of them). Room comes from Room::ensure; the writers rely on it.

using Out = std::uint8_t*;

struct Room {
  std::vector<std::uint8_t>& buffer;
  std::uint8_t* end;

  explicit Room(std::vector<std::uint8_t>& b) : buffer(b) {
    if (buffer.size() < 1024) buffer.resize(1024);
    end = buffer.data() + buffer.size();
  }

  std::size_t offset(Out p) const { return static_cast<std::size_t>(p - buffer.data()); }

  // Room for n more bytes after p; p moves with the buffer when it grows.
  [[gnu::always_inline]] Out ensure(Out p, std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) [[unlikely]] return grow(p, n);
    return p;
  }

  [[gnu::noinline]] Out grow(Out p, std::size_t n) {
    const std::size_t at = offset(p);
    buffer.resize(std::max(buffer.size() * 2, at + n));
    end = buffer.data() + buffer.size();
    return buffer.data() + at;
  }
};

// Needs 8 bytes of room whatever the varint's length.
[[gnu::always_inline]] inline Out put_varint(Out p, std::uint64_t v) {
  if (v < 0x80) {
    *p = static_cast<std::uint8_t>(v);
    return p + 1;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (v < (std::uint64_t{1} << 28)) {
      // Values and lengths mostly fit four bytes: the same spread on a 32-bit word.
      const auto x = static_cast<std::uint32_t>(v);
      const std::size_t n = varint_size(v);
      std::uint32_t w = (x & 0x7f) | ((x << 1) & 0x7f00) | ((x << 2) & 0x7f0000) |
                        ((x << 3) & 0x7f000000);
      w |= 0x80808080u & ((std::uint32_t{1} << (8 * (n - 1))) - 1);
      std::memcpy(p, &w, 4);
      return p + n;
    }
    if (v < (std::uint64_t{1} << 56)) {
      // The 7-bit groups spread over the bytes of one word, continuation bits on all but
      // the last byte of the n the varint takes: one store instead of a loop over bytes.
      const std::size_t n = varint_size(v);
      std::uint64_t w = (v & 0x7f) | ((v << 1) & 0x7f00) | ((v << 2) & 0x7f0000) |
                        ((v << 3) & 0x7f000000) | ((v << 4) & 0x7f00000000) |
                        ((v << 5) & 0x7f0000000000) | ((v << 6) & 0x7f000000000000) |
                        ((v << 7) & 0x7f00000000000000);
      w |= 0x8080808080808080ull & ((std::uint64_t{1} << (8 * (n - 1))) - 1);
      std::memcpy(p, &w, 8);
      return p + n;
    }
  }
  return write_varint(p, v);
}

template <class Bits>
[[gnu::always_inline]] inline Out put_little_endian(Out p, Bits bits) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &bits, sizeof bits);
  } else {
    for (std::size_t i = 0; i < sizeof bits; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return p + sizeof bits;
}

// n <= 16 bytes from a source of 16, copied as one fixed-size move; needs 16 bytes of room.
[[gnu::always_inline]] inline Out copy16(Out p, const std::uint8_t* src, std::size_t n) {
  std::memcpy(p, src, 16);
  return p + n;
}

// Needs kValueRoom + the text's size.
[[gnu::always_inline]] inline Out put_value(Out p, const DataValue& v) {
  switch (v.tag) {
    case 0:
      return p;
    case kTagFloat:
      *p = v.tag;
      return put_little_endian(p + 1, static_cast<std::uint32_t>(v.bits));
    case kTagDouble:
      *p = v.tag;
      return put_little_endian(p + 1, v.bits);
    case kTagString:
      *p = v.tag;
      p = put_varint(p + 1, v.text.size());
      if (!v.text.empty()) std::memcpy(p, v.text.data(), v.text.size());
      return p + v.text.size();
    default:
      *p = v.tag;
      return put_varint(p + 1, v.bits);
  }
}

// A nested message through the generic encoder: tag, length, body.
template <class M>
Out put_message(Room& room, Out p, std::uint8_t tag, const M& message) {
  const std::size_t n = pb::encoded_size(message);
  p = room.ensure(p, 1 + 10 + n);
  *p = tag;
  p = put_varint(p + 1, n);
  pb::encode_to(message, std::span(p, n));
  return p + n;
}

// Fills in the one-byte length left at offset `at` with the length of everything between it
// and p; a length of 128 or more takes more bytes, and the body moves up to make room.
[[gnu::always_inline]] inline Out set_length(Room& room, Out p, std::size_t at) {
  std::uint8_t* body = room.buffer.data() + at + 1;
  const auto n = static_cast<std::size_t>(p - body);
  if (n < 0x80) [[likely]] {
    body[-1] = static_cast<std::uint8_t>(n);
    return p;
  }
  const std::size_t extra = varint_size(n) - 1;
  p = room.ensure(p, extra);
  body = room.buffer.data() + at + 1;
  std::memmove(body + extra, body, n);
  write_varint(body - 1, n);
  return p + extra;
}

}  // namespace

NodeDeviceFaker::Scratch& NodeDeviceFaker::thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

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
  const MetricList& schemas = *metrics_;
  Scratch& scratch = thread_scratch();
  fake_json::TimestampCell* cells = datetime_cells();
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const MetricSchema& schema = schemas[i];
    Metric& m = out[i];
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
  scratch.strings_used = 0;
  std::vector<Metric>& metrics = birth ? scratch.birth.metrics : scratch.data.metrics;
  // A node's birth keeps its first two places for the node-control metrics.
  const std::size_t offset = birth && is_node() ? 2 : 0;
  metrics.resize(offset + metrics_->size());
  const std::span<Metric> out = std::span(metrics).subspan(offset);
  if (auto r = fill_metrics(out, birth, timestamp); !r) return std::unexpected(r.error());
  return out;
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::birth_payload(NameLines names) {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  pb::Payload& payload = thread_scratch().birth;
  if (is_node()) {
    payload.metrics.resize(2 + metrics_->size());
    const std::uint8_t bdseq = counters_->bdseq.fetch_add(1);
    Metric& bd = payload.metrics[0] =
        node_control(kBdSeqMetric, get_alias(kBdSeqMetric), *timestamp, pb::DataType::UInt64);
    bd.value.emplace<I::kLong>(bdseq);
    Metric& rebirth = payload.metrics[1] =
        node_control(kRebirthMetric, get_alias(kRebirthMetric), *timestamp, pb::DataType::Boolean);
    rebirth.value.emplace<I::kBoolean>(false);
  }
  // A failure here leaves the bdSeq taken above spent, and no seq taken.
  if (auto values = metric_values(true, *timestamp); !values) return std::unexpected(values.error());
  if (names == NameLines::Print) {
    thread_local std::string lines;
    lines.clear();
    for (const Metric& m : payload.metrics) add_birth_line(lines, *m.name, *m.alias);
    print_lines(lines);
  }
  payload.timestamp = *timestamp;
  payload.seq = counters_->seq.fetch_add(1);
  return pb::encode(payload);
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::death_payload() {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  pb::Payload payload;
  payload.timestamp = *timestamp;
  if (is_node()) {
    Metric& bd = payload.metrics.emplace_back();
    bd.name = kBdSeqMetric;
    bd.timestamp = *timestamp;
    bd.datatype = static_cast<std::uint32_t>(pb::DataType::UInt64);
    bd.value.emplace<I::kLong>(counters_->bdseq.load());
  }
  payload.seq = counters_->seq.fetch_add(1);
  return pb::encode(payload);
}

// The data path writes its bytes directly, metric by metric, in one forward pass: what the
// list decides of each metric (datatype, options, where the value comes from) is read from
// the plan and the timestamp field, the same in every metric, is encoded once per payload. Its bytes are those
// the generic encoder would write for the same metrics (the tests hold the two together).
std::shared_ptr<const NodeDeviceFaker::DataPlan> NodeDeviceFaker::plan_of(const MetricList& metrics) {
  auto plan = std::make_shared<DataPlan>();
  plan->metrics.reserve(metrics.size());
  for (const MetricSchema& schema : metrics) {
    DataMetric d;
    d.datatype = static_cast<std::uint8_t>(datatype_of(schema.value));
    const ValueSchema* s = &schema.value;
    while (const auto* option = std::get_if<OptionSchema>(&s->kind)) {
      if (!option->value) {
        s = nullptr;
        break;
      }
      ++d.coins;
      s = option->value.get();
    }
    d.leaf = s;
    d.first_cell = static_cast<std::uint32_t>(plan->datetimes);
    d.property_cell = d.first_cell + static_cast<std::uint32_t>(datetime_count(schema.value));
    plan->datetimes += datetime_count(schema);
    d.plain = !schema.is_historical && !schema.is_transient && !schema.metadata && !schema.properties;
    plan->metrics.push_back(d);
  }
  return plan;
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::data_payload() {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  return write_data<false>(*timestamp, 0);
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::data_payload_at(std::uint64_t timestamp, std::uint8_t seq) {
  return write_data<true>(timestamp, seq);
}

template <bool kSparkplug3>
std::expected<pb::Bytes, Error> NodeDeviceFaker::write_data(std::uint64_t timestamp, std::uint8_t given_seq) {
  Scratch& scratch = thread_scratch();
  scratch.strings_used = 0;
  // The timestamp field of every metric, and (tag aside) the payload's own.
  std::array<std::uint8_t, 16> timestamp_field{};
  timestamp_field[0] = kTagMetricTimestamp;
  const auto timestamp_size =
      static_cast<std::size_t>(write_varint(timestamp_field.data() + 1, timestamp) -
                               timestamp_field.data());

  Room room(scratch.data_bytes);
  Out p = room.buffer.data();
  p = copy16(p, timestamp_field.data(), timestamp_size);
  room.buffer[0] = kTagPayloadTimestamp;

  const MetricList& schemas = *metrics_;
  const std::size_t count = schemas.size();
  const DataMetric* plans = plan_->metrics.data();
  fake_json::TimestampCell* cells = datetime_cells();
  std::optional<fake_json::Error> failure;
  for (std::size_t i = 0; i < count; ++i) {
    const DataMetric& d = plans[i];
    const MetricSchema& schema = schemas[i];
    // Met in file order, so that the first payload numbers them as a birth would.
    const std::uint64_t alias = metric_alias(i);

    DataValue value;
    bool generate_value = true;
    if constexpr (kSparkplug3) {
      if (written_ && (*written_)[i]) {
        value = written_data_value(*(*written_)[i]);
        generate_value = false;
      }
    }
    if (generate_value && !data_value(d, scratch, cells, value, failure)) [[unlikely]] {
      return std::unexpected(Error::fake_json(std::move(*failure)));
    }

    // A one-byte length, which fits unless metadata, properties or a long string take the
    // metric past 127 bytes.
    p = room.ensure(p, kMetricHeadRoom + kValueRoom + value.text.size());
    *p++ = kTagMetric;
    const std::size_t length_at = room.offset(p);
    ++p;
    *p = kTagAlias;
    p = put_varint(p + 1, alias);
    p = copy16(p, timestamp_field.data(), timestamp_size);
    if constexpr (!kSparkplug3) {
      p[0] = kTagDatatype;
      p[1] = d.datatype;
      p += 2;
    }
    if (d.plain) [[likely]] {
      p[0] = kTagIsNull;
      p[1] = value.tag == 0;
      p += 2;
    } else {
      if (schema.is_historical) {
        p[0] = kTagHistorical;
        p[1] = schema.is_historical->rand_value();
        p += 2;
      }
      if (schema.is_transient) {
        p[0] = kTagTransient;
        p[1] = schema.is_transient->rand_value();
        p += 2;
      }
      p[0] = kTagIsNull;
      p[1] = value.tag == 0;
      p += 2;
      if (schema.metadata) {
        auto r = fill_metadata(*schema.metadata, scratch.metadata, scratch);
        if (!r) return std::unexpected(Error::fake_json(r.error()));
        p = put_message(room, p, kTagMetadata, scratch.metadata);
      }
      if (schema.properties) {
        fake_json::TimestampCell* property_cells = cells + d.property_cell;
        auto r = fill_properties(*schema.properties, scratch.properties, scratch, property_cells);
        if (!r) return std::unexpected(Error::fake_json(r.error()));
        p = put_message(room, p, kTagProperties, scratch.properties);
      }
      p = room.ensure(p, kValueRoom + value.text.size());
    }
    p = put_value(p, value);
    p = set_length(room, p, length_at);
  }

  const std::uint8_t seq = kSparkplug3 ? given_seq : counters_->seq.fetch_add(1);
  p = room.ensure(p, 16);
  *p = kTagPayloadSeq;
  p = put_varint(p + 1, seq);
  return pb::Bytes(room.buffer.data(), p);
}

}  // namespace radaz_ivozo::fake_spb

namespace radaz_ivozo::fake_spb {

void NodeDeviceFaker::assign_aliases(std::uint64_t first) {
  aliases_.assign_run(first, metrics_->size());
  counters_->alias = first + metrics_->size();
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::birth_payload_at(std::uint64_t timestamp, std::uint8_t seq,
                                                                  std::uint64_t bdseq) {
  pb::Payload& payload = thread_scratch().birth;
  if (is_node()) {
    payload.metrics.resize(2 + metrics_->size());
    // Neither carries an alias: a host must find both by name, in every session.
    Metric& bd = payload.metrics[0] = Metric{};
    bd.name = kBdSeqMetric;
    bd.timestamp = timestamp;
    bd.datatype = static_cast<std::uint32_t>(pb::DataType::Int64);
    bd.value.emplace<I::kLong>(bdseq);
    Metric& rebirth = payload.metrics[1] = Metric{};
    rebirth.name = kRebirthMetric;
    rebirth.timestamp = timestamp;
    rebirth.datatype = static_cast<std::uint32_t>(pb::DataType::Boolean);
    rebirth.value.emplace<I::kBoolean>(false);
  }
  auto values = metric_values(true, timestamp);
  if (!values) return std::unexpected(values.error());
  const std::size_t offset = is_node() ? 2 : 0;
  if (written_) {
    for (std::size_t i = 0; i < metrics_->size(); ++i) {
      if (!(*written_)[i]) continue;
      Metric& m = payload.metrics[offset + i];
      set_written_value(*(*written_)[i], m.value);
      m.is_null = false;
    }
  }
  thread_local std::string lines;
  lines.clear();
  for (const Metric& m : payload.metrics) {
    if (m.alias) add_birth_line(lines, *m.name, *m.alias);
  }
  print_lines(lines);
  payload.timestamp = timestamp;
  payload.seq = seq;
  return pb::encode(payload);
}

void NodeDeviceFaker::write_value(std::size_t i, WrittenValue value) {
  if (i >= metrics_->size()) return;
  if (!written_) written_ = std::make_shared<std::vector<std::optional<WrittenValue>>>(metrics_->size());
  (*written_)[i] = std::move(value);
}

std::optional<std::size_t> NodeDeviceFaker::metric_index(std::string_view name) const {
  for (std::size_t i = 0; i < metrics_->size(); ++i) {
    if ((*metrics_)[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> NodeDeviceFaker::metric_index_of_alias(std::uint64_t alias) const {
  return aliases_.index_of(alias);
}

std::uint32_t NodeDeviceFaker::metric_datatype(std::size_t i) const { return datatype_of((*metrics_)[i].value); }

}  // namespace radaz_ivozo::fake_spb
