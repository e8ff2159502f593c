#include <type_traits>

#include "fake_spb/faker.hpp"
#include "lib/output.hpp"
#include "lib/random.hpp"

namespace radaz_ivozo::fake_spb {

namespace {

using pb::payload::Metric;
using I = pb::ValueIndex;

constexpr std::string_view kBdSeq = "bdSeq";
constexpr std::string_view kRebirth = "Node Control/Rebirth";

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
// fair coin; a false draw leaves the value absent.
template <class Value, class Strings>
std::expected<bool, fake_json::Error> generate(const ValueSchema& schema, Value& out,
                                               Strings& strings) {
  const ValueSchema* s = &schema;
  while (const auto* option = std::get_if<OptionSchema>(&s->kind)) {
    if (!option->value || !random_bool()) {
      out.template emplace<I::kNone>();
      return false;
    }
    s = option->value.get();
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
          auto v = g.next_value();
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
                                                      Strings& strings) {
  // Cleared, not rebuilt: the vectors keep their capacity from the last payload.
  out.keys.clear();
  out.values.clear();
  for (const auto& [key, value] : schema) {
    out.keys.emplace_back(key);
    pb::payload::PropertyValue& pv = out.values.emplace_back();
    pv.type = datatype_of(value);
    auto present = generate(value, pv.value, strings);
    if (!present) return std::unexpected(present.error());
    pv.is_null = !*present;
  }
  return {};
}

void print_birth_line(std::string_view name, std::uint64_t alias) {
  std::string line = "name: ";
  line += name;
  line += ", alias: ";
  line += std::to_string(alias);
  print_line(line);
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

}  // namespace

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
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const MetricSchema& schema = schemas[i];
    Metric& m = out[i];
    m.alias = metric_alias(i);
    if (birth) m.name = schema.name;
    else m.name.reset();
    m.timestamp = timestamp;
    m.datatype = datatype_of(schema.value);
    auto present = generate(schema.value, m.value, scratch_);
    if (!present) return std::unexpected(Error::fake_json(present.error()));
    m.is_null = !*present;
    m.is_historical = flag(schema.is_historical);
    m.is_transient = flag(schema.is_transient);
    if (schema.metadata) {
      auto r = fill_metadata(*schema.metadata, m.metadata ? *m.metadata : m.metadata.emplace(),
                             scratch_);
      if (!r) return std::unexpected(Error::fake_json(r.error()));
    } else {
      m.metadata.reset();
    }
    if (schema.properties) {
      auto r = fill_properties(*schema.properties,
                               m.properties ? *m.properties : m.properties.emplace(), scratch_);
      if (!r) return std::unexpected(Error::fake_json(r.error()));
    } else {
      m.properties.reset();
    }
  }
  return {};
}

std::expected<std::span<const Metric>, Error> NodeDeviceFaker::metric_values(
    bool birth, std::uint64_t timestamp) {
  scratch_.strings_used = 0;
  std::vector<Metric>& metrics = birth ? scratch_.birth.metrics : scratch_.data.metrics;
  // A node's birth keeps its first two places for the node-control metrics.
  const std::size_t offset = birth && is_node() ? 2 : 0;
  metrics.resize(offset + metrics_->size());
  const std::span<Metric> out = std::span(metrics).subspan(offset);
  if (auto r = fill_metrics(out, birth, timestamp); !r) return std::unexpected(r.error());
  return out;
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::birth_payload() {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  pb::Payload& payload = scratch_.birth;
  if (is_node()) {
    payload.metrics.resize(2 + metrics_->size());
    const std::uint8_t bdseq = counters_->bdseq.fetch_add(1);
    Metric& bd = payload.metrics[0] =
        node_control(kBdSeq, get_alias(kBdSeq), *timestamp, pb::DataType::UInt64);
    bd.value.emplace<I::kLong>(bdseq);
    Metric& rebirth = payload.metrics[1] =
        node_control(kRebirth, get_alias(kRebirth), *timestamp, pb::DataType::Boolean);
    rebirth.value.emplace<I::kBoolean>(false);
  }
  // A failure here leaves the bdSeq taken above spent, and no seq taken.
  if (auto values = metric_values(true, *timestamp); !values) return std::unexpected(values.error());
  for (const Metric& m : payload.metrics) print_birth_line(*m.name, *m.alias);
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
    bd.name = kBdSeq;
    bd.timestamp = *timestamp;
    bd.datatype = static_cast<std::uint32_t>(pb::DataType::UInt64);
    bd.value.emplace<I::kLong>(counters_->bdseq.load());
  }
  payload.seq = counters_->seq.fetch_add(1);
  return pb::encode(payload);
}

std::expected<pb::Bytes, Error> NodeDeviceFaker::data_payload() {
  const auto timestamp = payload_timestamp();
  if (!timestamp) return std::unexpected(timestamp.error());
  if (auto values = metric_values(false, *timestamp); !values) return std::unexpected(values.error());
  pb::Payload& payload = scratch_.data;
  payload.timestamp = *timestamp;
  payload.seq = counters_->seq.fetch_add(1);
  return pb::encode(payload);
}

}  // namespace radaz_ivozo::fake_spb
