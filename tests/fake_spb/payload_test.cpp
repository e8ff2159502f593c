/*
 * Builds node and device payloads with NodeDeviceFaker from fixed schemas, decodes them with
 * libprotobuf through the oracle, and compares them with messages built by hand. The helpers
 * stamped, add_bdseq, add_rebirth and add_kind_metrics assemble each expected message in the order
 * the faker writes its metrics, and expect_same compares the two field by field. Each test follows
 * one faker through a sequence of calls, because timestamps, seq, bdSeq, aliases and the datetime
 * value all move with every payload. Later tests pin down how the counters wrap, how copies share
 * them, and what a failed payload uses up.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "fake_spb/faker.hpp"
#include "oracle.hpp"
#include "schema_builders.hpp"

namespace radaz_ivozo::test_support {
namespace {

namespace pb = radaz_ivozo::fake_spb::pb;
using radaz_ivozo::fake_spb::MetadataSchema;
using radaz_ivozo::fake_spb::NodeDeviceFaker;
using radaz_ivozo::fake_spb::Properties;
using PayloadResult = std::expected<pb::Bytes, radaz_ivozo::fake_spb::Error>;

// Decodes a built payload, with the round-trip check of decode. On an error it records a failure
// and returns an empty payload so the test can go on. The streamed error line is only evaluated
// when the expectation fails, so r.error() is read only when r holds an error.
ProtoPayload decoded(const PayloadResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_error().to_line();
  return r ? decode(*r) : ProtoPayload{};
}

// Shorthand for births whose printed name lines are not checked; birth_payload still needs a
// string to write them into.
ProtoPayload birth_of(NodeDeviceFaker& faker) {
  std::string lines;
  return decoded(faker.birth_payload(lines));
}

// The inverse of decoded: it expects an error and returns its one-line text, or an empty string
// after a failed expectation when a payload was built.
std::string error_line(const PayloadResult& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().to_error().to_line();
}

// MessageDifferencer by default compares repeated fields such as metrics and property values as
// ordered lists, so both metric order and whether each field is set count. On failure the diff and
// the actual message are printed.
void expect_same(const ProtoPayload& expected, const ProtoPayload& actual) {
  google::protobuf::util::MessageDifferencer differencer;
  std::string diff;
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(expected, actual)) << diff << "\nactual: " << actual.ShortDebugString();
}

// The alias of each metric in payload order; a metric with no alias reads as 0 here.
std::vector<std::uint64_t> aliases(const ProtoPayload& p) {
  std::vector<std::uint64_t> v;
  for (const auto& m : p.metrics()) v.push_back(m.alias());
  return v;
}

// One metric per value kind, fixed values, and what each must become. `call` counts the
// payloads built so far (the datetime generator moves on with each).
struct Kind {
  // The metric's schema name, which births also carry.
  const char* name;
  std::function<ValueSchema()> make;
  // The datatype number the metric must carry for this kind.
  std::uint32_t datatype;
  // Sets the expected value member. Signed kinds narrower than 64 bits land in int_value
  // sign-extended to 32 bits: int8 -1 becomes 2^32 - 1 = 4294967295 and int16 -300 becomes
  // 4294967296 - 300 = 4294966996. int64 -2 becomes 2^64 - 2 in long_value.
  std::function<void(ProtoMetric&, int call)> set;
};

// A function-local static, so the table is built once, on first use. kind_metrics and
// add_kind_metrics both read it, which keeps their orders equal.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {"boolean", [] { return fixed_bool(true); }, 11,
       [](ProtoMetric& m, int) { m.set_boolean_value(true); }},
      {"int8", [] { return fixed<std::int8_t>(-1); }, 1,
       [](ProtoMetric& m, int) { m.set_int_value(4294967295u); }},
      {"int16", [] { return fixed<std::int16_t>(-300); }, 2,
       [](ProtoMetric& m, int) { m.set_int_value(4294966996u); }},
      {"int32", [] { return fixed<std::int32_t>(-5); }, 3,
       [](ProtoMetric& m, int) { m.set_int_value(4294967291u); }},
      {"int64", [] { return fixed<std::int64_t>(-2); }, 4,
       [](ProtoMetric& m, int) { m.set_long_value(18446744073709551614u); }},
      {"uint8", [] { return fixed<std::uint8_t>(255); }, 5,
       [](ProtoMetric& m, int) { m.set_int_value(255); }},
      {"uint16", [] { return fixed<std::uint16_t>(65535); }, 6,
       [](ProtoMetric& m, int) { m.set_int_value(65535); }},
      {"uint32", [] { return fixed<std::uint32_t>(7); }, 7,
       [](ProtoMetric& m, int) { m.set_long_value(7); }},
      {"uint64", [] { return fixed(std::numeric_limits<std::uint64_t>::max()); }, 8,
       [](ProtoMetric& m, int) { m.set_long_value(std::numeric_limits<std::uint64_t>::max()); }},
      {"float", [] { return fixed(1.5f); }, 9, [](ProtoMetric& m, int) { m.set_float_value(1.5f); }},
      {"double", [] { return fixed(-2.25); }, 10,
       [](ProtoMetric& m, int) { m.set_double_value(-2.25); }},
      {"string", [] { return text("on"); }, 12, [](ProtoMetric& m, int) { m.set_string_value("on"); }},
      {"datetime",
       [] {
         // A datetime starting at -100 that moves by 10 with each payload built, so call n expects
         // -100 + 10 * n. The uint64 cast keeps a negative result as its two's-complement bits:
         // call 0 gives 2^64 - 100.
         return ValueSchema{fj::TimestampSchema(
             fj::TimestampValue(std::int64_t{-100}),
             fj::TimestampInterval{fj::TimestampInterval::Unit::None, 10})};
       },
       13, [](ProtoMetric& m, int call) { m.set_long_value(static_cast<std::uint64_t>(-100 + 10 * call)); }},
  };
  return table;
}

// Turns the kinds() entries, in table order, into the shared metric list that the faker
// constructors take.
std::shared_ptr<const MetricList> kind_metrics() {
  std::vector<MetricSchema> list;
  for (const Kind& k : kinds()) list.push_back(metric(k.name, k.make()));
  return list_of(std::move(list));
}

// The schema metrics of kinds() as they must appear; aliases from first_alias on.
void add_kind_metrics(ProtoPayload& p, bool birth, std::uint64_t first_alias,
                      std::uint64_t timestamp, int call) {
  // Index i selects both the kinds() entry and the alias first_alias + i, so the expected aliases
  // are consecutive in table order. Names are written only in births, and is_null is present and
  // false on each metric.
  for (std::size_t i = 0; i < kinds().size(); ++i) {
    const Kind& k = kinds()[i];
    ProtoMetric* m = p.add_metrics();
    if (birth) m->set_name(k.name);
    m->set_alias(first_alias + i);
    m->set_timestamp(timestamp);
    m->set_datatype(k.datatype);
    m->set_is_null(false);
    k.set(*m, call);
  }
}

// Sets only the two payload-level fields; the callers then append metrics in the faker's order.
ProtoPayload stamped(std::uint64_t timestamp, std::uint64_t seq) {
  ProtoPayload p;
  p.set_timestamp(timestamp);
  p.set_seq(seq);
  return p;
}

// The expected bdSeq metric. A death carries it with no alias (nullopt) and births give it alias
// 0. It copies the payload timestamp, so the payload must be stamped before this is called.
void add_bdseq(ProtoPayload& p, std::optional<std::uint64_t> alias, std::uint64_t bdseq) {
  ProtoMetric* m = p.add_metrics();
  m->set_name("bdSeq");
  if (alias) m->set_alias(*alias);
  m->set_timestamp(p.timestamp());
  m->set_datatype(8);
  m->set_long_value(bdseq);
}

// The expected rebirth control metric, false in every payload here and stamped with the payload
// timestamp.
void add_rebirth(ProtoPayload& p, std::uint64_t alias) {
  ProtoMetric* m = p.add_metrics();
  m->set_name("Node Control/Rebirth");
  m->set_alias(alias);
  m->set_timestamp(p.timestamp());
  m->set_datatype(11);
  m->set_boolean_value(false);
}

// The text that birth_payload must print: one line per metric, in payload order, giving name and
// alias.
std::string birth_lines(const ProtoPayload& p) {
  std::string lines;
  for (const auto& m : p.metrics())
    lines += "name: " + m.name() + ", alias: " + std::to_string(m.alias()) + "\n";
  return lines;
}

TEST(Payloads, NodeDeathBirthDataAndRebirth) {
  // timestamps(1000, 1000) hands out 1000, 2000, 3000 and so on, one per payload with deaths
  // included, so each expected payload below is stamped 1000 higher than the one before.
  auto node = NodeDeviceFaker::new_node("G", timestamps(1000, 1000), "N", kind_metrics());

  // The death comes first. It reads bdSeq 0 without taking it, takes seq 0, and gives its bdSeq no
  // alias.
  ProtoPayload death = stamped(1000, 0);
  add_bdseq(death, std::nullopt, 0);
  expect_same(death, decoded(node.death_payload()));

  std::string lines;
  const PayloadResult birth = node.birth_payload(lines);
  // The birth then takes bdSeq 0 and seq 1. bdSeq and rebirth hold aliases 0 and 1, so the
  // thirteen kinds start at alias 2, with datetime at call 0.
  ProtoPayload expected_birth = stamped(2000, 1);
  add_bdseq(expected_birth, 0, 0);
  add_rebirth(expected_birth, 1);
  add_kind_metrics(expected_birth, true, 2, 2000, 0);
  expect_same(expected_birth, decoded(birth));
  EXPECT_EQ(lines, birth_lines(expected_birth));
  // Pins the order of the first two printed lines: bdSeq comes before the rebirth metric.
  EXPECT_EQ(lines.substr(0, 50), "name: bdSeq, alias: 0\nname: Node Control/Rebirth, ");

  // Data keeps the birth's aliases, drops the names and the two built-in metrics, and moves
  // datetime on to call 1.
  ProtoPayload data = stamped(3000, 2);
  add_kind_metrics(data, false, 2, 3000, 1);
  expect_same(data, decoded(node.data_payload()));

  // A second birth takes the next bdSeq, 1, while the aliases assigned at the first birth stay the
  // same.
  ProtoPayload rebirth = stamped(4000, 3);
  add_bdseq(rebirth, 0, 1);
  add_rebirth(rebirth, 1);
  add_kind_metrics(rebirth, true, 2, 4000, 2);
  expect_same(rebirth, birth_of(node));

  // The second death reads bdSeq 2, the one the next birth would take, and takes seq 4.
  ProtoPayload second_death = stamped(5000, 4);
  add_bdseq(second_death, std::nullopt, 2);
  expect_same(second_death, decoded(node.death_payload()));
}

TEST(Payloads, DeviceBirthAndData) {
  // A device has no bdSeq or rebirth metric, so its own metrics start at alias 0. Its seq starts
  // at 0 with the birth.
  auto device = NodeDeviceFaker::new_device("G", timestamps(7, 1), "N", "D", kind_metrics());

  std::string lines;
  const PayloadResult birth = device.birth_payload(lines);
  ProtoPayload expected_birth = stamped(7, 0);
  add_kind_metrics(expected_birth, true, 0, 7, 0);
  expect_same(expected_birth, decoded(birth));
  EXPECT_EQ(lines, birth_lines(expected_birth));

  ProtoPayload data = stamped(8, 1);
  add_kind_metrics(data, false, 0, 8, 1);
  expect_same(data, decoded(device.data_payload()));

  // A device death holds only its timestamp and seq, here 9 and 2.
  expect_same(stamped(9, 2), decoded(device.death_payload()));
  EXPECT_EQ(device.bdseq_counter(), 0) << "devices never use bdSeq";
}

TEST(Payloads, EntriesWithoutMetrics) {
  // Even with an empty metric list, a node birth still holds its two built-in metrics.
  auto node = NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", named({}));
  ProtoPayload birth = stamped(0, 0);
  add_bdseq(birth, 0, 0);
  add_rebirth(birth, 1);
  expect_same(birth, birth_of(node));
  const PayloadResult data = node.data_payload();
  ASSERT_TRUE(data.has_value());
  // A data payload with no metrics writes no metrics field, only the payload timestamp and seq.
  EXPECT_EQ(hex(*data), "08 01 18 01");

  auto device = NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "D", named({}));
  std::string device_lines;
  const PayloadResult device_birth = device.birth_payload(device_lines);
  // Nothing is printed, because a device birth here has no metric to name.
  EXPECT_EQ(device_lines, "");
  ASSERT_TRUE(device_birth.has_value());
  EXPECT_EQ(hex(*device_birth), "08 00 18 00");
  EXPECT_EQ(hex(*device.data_payload()), "08 01 18 01");
}

TEST(Payloads, FlagsMetadataAndProperties) {
  // Five properties of different kinds, one of them with an empty key. The expected order is read
  // back from the device below instead of being assumed.
  Properties properties;
  properties.emplace("engUnit", text("degC"));
  properties.emplace("scale", fixed(0.5));
  properties.emplace("limit", fixed<std::uint32_t>(9));
  properties.emplace("offset", fixed<std::int8_t>(-1));
  properties.emplace("", fixed_bool(false));
  // Every metadata member is set; md5 is an empty string but must still be written as present.
  MetadataSchema full_metadata{
      .is_multi_part = fj::BoolSchema{false},
      .content_type = fixed_text("text/plain"),
      .size = fj::NumberSchema<std::uint64_t>{fj::NumberSchema<std::uint64_t>::Fixed{10}},
      .seq = fj::NumberSchema<std::uint64_t>{fj::NumberSchema<std::uint64_t>::Fixed{0}},
      .file_name = fixed_text("f.txt"),
      .file_type = fixed_text("txt"),
      .md5 = fixed_text(""),
      .description = fixed_text("about f"),
  };
  // Only size is set, so the other metadata members must stay absent from the encoded metric.
  MetadataSchema partial_metadata;
  partial_metadata.size = fj::NumberSchema<std::uint64_t>{fj::NumberSchema<std::uint64_t>::Fixed{3}};

  std::vector<MetricSchema> list;
  list.push_back(metric("full", fixed<std::uint16_t>(3)));
  // The flags are set on the first metric only, so they must not appear on the other two.
  list.back().is_historical = fj::BoolSchema{true};
  list.back().is_transient = fj::BoolSchema{false};
  list.back().metadata = std::move(full_metadata);
  list.back().properties = std::move(properties);
  list.push_back(metric("partial", fixed<std::uint16_t>(4)));
  list.back().metadata = std::move(partial_metadata);
  // An empty but present property set, which must encode as an empty properties message, unlike
  // bare, which has none.
  list.back().properties = Properties{};
  list.push_back(metric("bare", fixed<std::uint16_t>(5)));
  auto device = NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "D", list_of(std::move(list)));

  ProtoPayload expected = stamped(0, 0);
  ProtoMetric* full = expected.add_metrics();
  full->set_name("full");
  full->set_alias(0);
  full->set_timestamp(0);
  // A uint16 value gives datatype 6 and an int_value, as in kinds().
  full->set_datatype(6);
  full->set_is_historical(true);
  full->set_is_transient(false);
  full->set_is_null(false);
  auto* md = full->mutable_metadata();
  md->set_is_multi_part(false);
  md->set_content_type("text/plain");
  md->set_size(10);
  md->set_seq(0);
  md->set_file_name("f.txt");
  md->set_file_type("txt");
  md->set_md5("");
  md->set_description("about f");
  auto* props = full->mutable_properties();
  // The table's own iteration order, whatever it is.
  for (const auto& [key, value] : *device.metrics()[0].properties) {
    // Keys and values are appended in pairs, so keys[k] goes with values[k].
    props->add_keys(key);
    auto* v = props->add_values();
    v->set_is_null(false);
    // Each key selects the value set for it above. The empty key falls through to the final
    // branch, the false boolean, and int8 -1 is sign-extended to 4294967295 again.
    if (key == "engUnit") {
      v->set_type(12);
      v->set_string_value("degC");
    } else if (key == "scale") {
      v->set_type(10);
      v->set_double_value(0.5);
    } else if (key == "limit") {
      v->set_type(7);
      v->set_long_value(9);
    } else if (key == "offset") {
      v->set_type(1);
      v->set_int_value(4294967295u);
    } else {
      v->set_type(11);
      v->set_boolean_value(false);
    }
  }
  // The value is set after metadata and properties here; MessageDifferencer compares by field, so
  // the order of the setters does not matter.
  full->set_int_value(3);
  ProtoMetric* partial = expected.add_metrics();
  partial->set_name("partial");
  partial->set_alias(1);
  partial->set_timestamp(0);
  partial->set_datatype(6);
  partial->set_is_null(false);
  partial->mutable_metadata()->set_size(3);
  // Creates the empty properties message so that it counts as present.
  partial->mutable_properties();
  partial->set_int_value(4);
  ProtoMetric* bare = expected.add_metrics();
  bare->set_name("bare");
  bare->set_alias(2);
  bare->set_timestamp(0);
  bare->set_datatype(6);
  bare->set_is_null(false);
  bare->set_int_value(5);
  expect_same(expected, birth_of(device));

  // Data payloads carry the same, without names; twice, as the hot path reuses its storage.
  for (int call = 1; call <= 2; ++call) {
    // The birth had timestamp 0 from timestamps(0, 1), so data call n has timestamp and seq n.
    // Names are cleared but aliases stay.
    expected.set_timestamp(call);
    expected.set_seq(call);
    for (auto& m : *expected.mutable_metrics()) {
      m.clear_name();
      m.set_timestamp(call);
    }
    expect_same(expected, decoded(device.data_payload()));
  }
}

TEST(Payloads, OptionsFollowTheirCoins) {
  std::vector<MetricSchema> list;
  // One option around a fixed value: present or null on a single coin toss.
  list.push_back(metric("once", option(fixed<std::int32_t>(7))));
  // Two nested options, present only when both coins come up present.
  list.push_back(metric("twice", option(option(fixed<std::int8_t>(-1)))));
  // emplace() first creates the optional property map, and then the property is added to it.
  list.back().properties.emplace();
  list.back().properties->emplace("p", option(text("x")));
  auto device = NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "D", list_of(std::move(list)));

  constexpr int kRuns = 1000;
  int once = 0, twice = 0, property = 0;
  for (int i = 0; i < kRuns; ++i) {
    // Each data payload tosses new coins; the checks below hold whichever way they fall.
    const ProtoPayload p = decoded(device.data_payload());
    ASSERT_EQ(p.metrics_size(), 2);
    const ProtoMetric& a = p.metrics(0);
    const ProtoMetric& b = p.metrics(1);
    EXPECT_EQ(a.datatype(), 3u);
    EXPECT_EQ(b.datatype(), 1u) << "an option of an option has the innermost kind's datatype";
    ASSERT_TRUE(a.has_is_null() && b.has_is_null());
    // is_null is written every time, and it is true exactly when no value member is set.
    EXPECT_EQ(a.is_null(), a.value_case() == ProtoMetric::VALUE_NOT_SET);
    EXPECT_EQ(b.is_null(), b.value_case() == ProtoMetric::VALUE_NOT_SET);
    if (!a.is_null()) {
      EXPECT_EQ(a.int_value(), 7u);
    }
    if (!b.is_null()) {
      EXPECT_EQ(b.int_value(), 4294967295u);
    }
    // The null property keeps its string type 12; its presence follows its own single coin, as the
    // count check below expects.
    const auto& pv = b.properties().values(0);
    EXPECT_EQ(pv.type(), 12u);
    EXPECT_EQ(pv.is_null(), !pv.has_string_value());
    if (pv.has_string_value()) {
      EXPECT_EQ(pv.string_value(), "x");
    }
    once += !a.is_null();
    twice += !b.is_null();
    property += !pv.is_null();
  }
  // One coin: present half of the time; two coins: a quarter. Bounds of over six sigma.
  EXPECT_NEAR(once, kRuns / 2, 100);
  EXPECT_NEAR(twice, kRuns / 4, 85);
  EXPECT_NEAR(property, kRuns / 2, 100);
}

TEST(Payloads, AliasNumbering) {
  struct Case {
    const char* name;
    bool node;
    std::initializer_list<const char*> metrics;
    const char* ops;  // B: birth, D: data
    // The expected aliases of each payload in ops, one list per letter.
    std::vector<std::vector<std::uint64_t>> aliases;
  };
  // A name gets its alias when it first appears, in whichever payload that is. With data first, a
  // and b take 0 and 1, so the later birth gives bdSeq and rebirth 2 and 3. A schema name equal to
  // a built-in name, or to an earlier schema name, reuses that alias.
  const Case cases[] = {
      {"node, birth first", true, {"a", "b"}, "BDB", {{0, 1, 2, 3}, {2, 3}, {0, 1, 2, 3}}},
      {"node, data first", true, {"a", "b"}, "DBD", {{0, 1}, {2, 3, 0, 1}, {0, 1}}},
      {"node metrics named like the built-in ones", true,
       {"x", "Node Control/Rebirth", "bdSeq"}, "BD", {{0, 1, 2, 1, 0}, {2, 1, 0}}},
      {"built-in names met first in data", true, {"bdSeq", "y"}, "DB", {{0, 1}, {0, 2, 0, 1}}},
      {"device", false, {"a", "b"}, "DB", {{0, 1}, {0, 1}}},
      {"duplicate names share one alias", false, {"a", "b", "a"}, "BD", {{0, 1, 0}, {0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto faker = c.node ? NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", named(c.metrics))
                        : NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "D", named(c.metrics));
    // ops is read up to its terminating NUL, so c.aliases needs one entry per letter.
    for (std::size_t i = 0; c.ops[i] != '\0'; ++i) {
      const ProtoPayload p = c.ops[i] == 'B' ? birth_of(faker) : decoded(faker.data_payload());
      EXPECT_EQ(aliases(p), c.aliases[i]) << "payload " << i;
    }
  }
}

TEST(Payloads, CountersWrapAt256) {
  auto node = NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", named({}));
  // Birth i carries bdSeq i and seq i for i from 0 to 255. The 257th birth wraps both back to 0.
  for (int i = 0; i < 256; ++i) {
    const ProtoPayload p = birth_of(node);
    ASSERT_EQ(p.metrics(0).long_value(), static_cast<std::uint64_t>(i));
    ASSERT_EQ(p.seq(), static_cast<std::uint64_t>(i));
  }
  const ProtoPayload wrapped = birth_of(node);
  EXPECT_EQ(wrapped.metrics(0).long_value(), 0u);
  EXPECT_EQ(wrapped.seq(), 0u);
  // The death after the wrapped birth reads bdSeq 1 and takes seq 1. The following birth still
  // gets bdSeq 1, because the death only read it.
  const ProtoPayload death = decoded(node.death_payload());
  EXPECT_EQ(death.metrics(0).long_value(), 1u) << "death reads the next bdSeq";
  EXPECT_EQ(death.seq(), 1u);
  EXPECT_EQ(birth_of(node).metrics(0).long_value(), 1u) << "without taking it";
}

TEST(Payloads, CopiesShareCounters) {
  // A copy shares both counters with the original. Seq runs from 0 to 5 over six payloads split
  // between the two, the births take bdSeq 0 and 1, and the death reads 2.
  auto node = NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", named({"a"}));
  auto copy = node;
  EXPECT_EQ(decoded(copy.data_payload()).seq(), 0u);
  EXPECT_EQ(decoded(node.data_payload()).seq(), 1u);
  const ProtoPayload copy_birth = birth_of(copy);
  EXPECT_EQ(copy_birth.seq(), 2u);
  EXPECT_EQ(copy_birth.metrics(0).long_value(), 0u);
  const ProtoPayload node_birth = birth_of(node);
  EXPECT_EQ(node_birth.seq(), 3u);
  EXPECT_EQ(node_birth.metrics(0).long_value(), 1u);
  EXPECT_EQ(decoded(node.death_payload()).metrics(0).long_value(), 2u);
  EXPECT_EQ(decoded(copy.death_payload()).seq(), 5u);
  EXPECT_EQ(node.seq_counter(), 6);

  // A faker constructed separately starts its own counters at 0.
  auto device = NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "D", named({"a"}));
  EXPECT_EQ(decoded(device.data_payload()).seq(), 0u) << "another entry counts on its own";
}

TEST(Payloads, TimestampFailureMovesNoCounter) {
  // The timestamp comes first in every payload, and when it fails no bdSeq, seq or printed line is
  // used up.
  auto node = NodeDeviceFaker::new_node("G", failing_timestamps(), "N", named({"a"}));
  std::string lines;
  EXPECT_EQ(error_line(node.birth_payload(lines)), "generate fake value error: Invalid timestamp");
  EXPECT_EQ(error_line(node.data_payload()), "generate fake value error: Invalid timestamp");
  EXPECT_EQ(error_line(node.death_payload()), "generate fake value error: Invalid timestamp");
  EXPECT_EQ(lines, "");
  EXPECT_EQ(node.bdseq_counter(), 0);
  EXPECT_EQ(node.seq_counter(), 0);
}

TEST(Payloads, GeneratorFailureSpendsOnlyTheBirthsBdSeq) {
  struct Case {
    const char* name;
    std::function<MetricSchema()> make;
  };
  // One failing generator in each place a metric's values can come from: the value itself, a value
  // under two options, a metadata member and a property value. Each fails because its string
  // samples are empty.
  const Case cases[] = {
      {"value", [] { return metric("bad", empty_samples()); }},
      {"option value", [] { return metric("bad", option(option(empty_samples()))); }},
      {"metadata",
       [] {
         MetricSchema m = metric("bad", fixed_bool(true));
         m.metadata.emplace().md5 = fj::StringSchema{fj::StringSchema::Samples{}};
         return m;
       }},
      {"property",
       [] {
         MetricSchema m = metric("bad", fixed_bool(true));
         m.properties.emplace().emplace("p", empty_samples());
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MetricSchema> list;
    // A working metric comes first, so the failure happens after one metric's value has already
    // been generated.
    list.push_back(metric("good", text("fine")));
    list.push_back(c.make());
    auto node = NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", list_of(std::move(list)));
    // An option only reaches the failing generator when its coins say so: retry until then.
    std::string printed;
    PayloadResult birth;
    std::uint8_t bdseq = 0, seq = 0;
    // Tries up to 200 births and stops at the first error. The counters are read before each
    // attempt, so they belong to the attempt that failed. In the option case a birth reaches the
    // failing generator only when both coins come up present.
    for (int i = 0; i < 200 && (i == 0 || birth.has_value()); ++i) {
      bdseq = node.bdseq_counter();
      seq = node.seq_counter();
      printed.clear();
      birth = node.birth_payload(printed);
    }
    EXPECT_EQ(error_line(birth), "generate fake value error: String samples empty");
    EXPECT_EQ(printed, "") << "no name lines for a birth that failed";
    EXPECT_EQ(node.bdseq_counter(), bdseq + 1) << "the failed birth spent its bdSeq";
    EXPECT_EQ(node.seq_counter(), seq) << "but no seq";

    PayloadResult data;
    // The same retry for data payloads, which have no bdSeq; a failed data payload takes no seq.
    for (int i = 0; i < 200 && (i == 0 || data.has_value()); ++i) {
      seq = node.seq_counter();
      data = node.data_payload();
    }
    EXPECT_EQ(error_line(data), "generate fake value error: String samples empty");
    EXPECT_EQ(node.seq_counter(), seq);
  }
}

}  // namespace
}  // namespace radaz_ivozo::test_support
