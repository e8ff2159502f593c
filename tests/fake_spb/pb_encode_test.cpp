/*
 * Checks the payload encoder byte for byte: against hand-written bytes for small cases, and
 * against libprotobuf's serialisation of the same message for every message type and oneof member
 * and for varints of each length. Each encoding is also checked against encoded_size and decoded
 * back through the oracle. In the full message test, this library's own decoder must also read
 * libprotobuf's bytes into a value equal to the one encoded. The varint helpers and the payload
 * printer have tests of their own.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <sstream>

#include "fake_spb/pb/decode.hpp"
#include "fake_spb/pb/payload.hpp"
#include "lib/varint.hpp"
#include "oracle.hpp"

namespace radaz_ivozo::test_support {
namespace {

namespace pb = radaz_ivozo::fake_spb::pb;
using pb::payload::Metric;
using google::protobuf::util::MessageDifferencer;

// Builds a byte vector from int literals, keeping the low 8 bits of each.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

// A payload with one metric and neither timestamp nor seq, so its bytes are the metrics field
// alone.
pb::Payload with_metric(Metric metric) {
  pb::Payload p;
  p.metrics.push_back(std::move(metric));
  return p;
}

// A payload with only its timestamp and seq set.
pb::Payload stamped(std::uint64_t timestamp, std::uint64_t seq) {
  pb::Payload p;
  p.timestamp = timestamp;
  p.seq = seq;
  return p;
}

// One hand-checked encoding: a payload and the exact bytes it must become.
struct GoldenCase {
  const char* name;
  pb::Payload payload;
  std::vector<std::uint8_t> expected;
};

// Expected bytes written by hand, field by field.
TEST(PbEncode, GoldenBytes) {
  // int8 -1 sign-extended to 32 bits, 2^32 - 1 = 4294967295, which takes five varint bytes.
  Metric negative;
  negative.value.emplace<Metric::kInt>(4294967295u);
  // No name and no value, so only alias and datatype are present.
  Metric unnamed;
  unnamed.alias = 5;
  unnamed.datatype = 3;
  Metric floats;
  floats.value.emplace<Metric::kFloat>(1.5f);
  Metric doubles;
  doubles.value.emplace<Metric::kDouble>(-2.0);
  static constexpr std::array<std::uint8_t, 2> kRaw{0xde, 0xad};
  // A bytes value, whose field number is above 15, so its tag takes two bytes.
  Metric raw;
  raw.value.emplace<Metric::kBytes>(pb::BytesView{kRaw});
  // An extension member with no content, which is written as an empty nested message.
  Metric extension;
  extension.value.emplace<Metric::kExtension>();
  // Every member is set to zero or false: whether a field is set, not its value, decides whether
  // it is written.
  Metric zeros;
  zeros.alias = 0;
  zeros.is_null = false;
  zeros.value.emplace<Metric::kBoolean>(false);

  // Each case is checked twice, once for the size computed ahead of encoding and once for the
  // bytes themselves.
  const GoldenCase cases[] = {
      {"timestamp 0 and seq 0 are written", stamped(0, 0),
       bytes({0x08, 0x00, 0x18, 0x00})},
      {"nothing set writes nothing", pb::Payload{}, {}},
      {"empty metric list writes no field 2", stamped(1, 2), bytes({0x08, 0x01, 0x18, 0x02})},
      {"sign-extended int_value is a five-byte varint", with_metric(negative),
       //    metrics len   int_value ff ff ff ff 0f
       bytes({0x12, 0x06, 0x50, 0xff, 0xff, 0xff, 0xff, 0x0f})},
      {"metric without name starts with alias", with_metric(unnamed),
       //    metrics len   alias 5     datatype 3
       bytes({0x12, 0x04, 0x10, 0x05, 0x20, 0x03})},
      {"float is fixed32 little endian", with_metric(floats),
       bytes({0x12, 0x05, 0x65, 0x00, 0x00, 0xc0, 0x3f})},
      {"double is fixed64 little endian", with_metric(doubles),
       bytes({0x12, 0x09, 0x69, 0, 0, 0, 0, 0, 0, 0x00, 0xc0})},
      {"fields from 16 on have two-byte tags", with_metric(raw),
       bytes({0x12, 0x05, 0x82, 0x01, 0x02, 0xde, 0xad})},
      {"extension member is tag and length 0", with_metric(extension),
       bytes({0x12, 0x03, 0x9a, 0x01, 0x00})},
      {"present zeros are written", with_metric(zeros),
       //    alias 0     is_null false  boolean_value false
       bytes({0x12, 0x06, 0x10, 0x00, 0x38, 0x00, 0x70, 0x00})},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pb::encoded_size(c.payload), c.expected.size());
    EXPECT_EQ(hex(pb::encode(c.payload)), hex(c.expected));
  }
}

// Every message and every oneof member of the set, built once with our types and once with
// libprotobuf: the bytes must be identical and decode to the same message.
TEST(PbEncode, WholeMessageSetMatchesLibprotobuf) {
  using Proto = ProtoPayload;

  // --- ours ---
  pb::payload::PropertySet inner_set;
  // A one-entry property set, used both on its own and twice inside a list, all nested in the
  // first metric's properties.
  inner_set.keys = {"k"};
  inner_set.values.emplace_back().value.emplace<pb::payload::PropertyValue::kString>("v");
  pb::payload::PropertySetList set_list;
  set_list.propertyset = {inner_set, inner_set};

  pb::payload::PropertySet props;
  // Ten keys for the ten values that prop appends below: one per oneof member, plus a null.
  props.keys = {"int", "long", "float", "double", "bool", "string", "set", "sets", "ext", "null"};
  // Appends a value with the given type and is_null present and false; the caller then sets its
  // oneof member.
  auto prop = [&](std::uint32_t type) -> pb::payload::PropertyValue& {
    auto& v = props.values.emplace_back();
    v.type = type;
    v.is_null = false;
    return v;
  };
  using PV = pb::payload::PropertyValue;
  // Values at size edges: 2^32 - 1 takes five varint bytes, the largest uint64 takes ten, and
  // 1e300 lies near the upper end of double's range.
  prop(1).value.emplace<PV::kInt>(4294967295u);
  prop(4).value.emplace<PV::kLong>(std::numeric_limits<std::uint64_t>::max());
  prop(9).value.emplace<PV::kFloat>(-0.25f);
  prop(10).value.emplace<PV::kDouble>(1e300);
  prop(11).value.emplace<PV::kBoolean>(true);
  prop(12).value.emplace<PV::kString>("degC");
  // The nested messages are given by the address of inner_set and set_list, locals that stay alive
  // until the end of the test.
  prop(20).value.emplace<PV::kPropertySet>(pb::Ref<pb::payload::PropertySet>{&inner_set});
  prop(21).value.emplace<PV::kPropertySetList>(pb::Ref<pb::payload::PropertySetList>{&set_list});
  // Type 0 holds the empty extension member, and type 3 has no value but has is_null set true.
  prop(0).value.emplace<PV::kExtension>();
  prop(3).is_null = true;

  pb::payload::DataSet data_set;
  // Seven columns and seven types; 300 is the one type above 127, so its varint takes two bytes.
  data_set.num_of_columns = 7;
  data_set.columns = {"a", "b", "c", "d", "e", "f", "g"};
  data_set.types = {3, 4, 9, 10, 11, 12, 300};
  using DSV = pb::payload::DataSet::DataSetValue;
  auto& row = data_set.rows.emplace_back();
  row.elements.emplace_back().value.emplace<DSV::kInt>(1u);
  row.elements.emplace_back().value.emplace<DSV::kLong>(2u);
  row.elements.emplace_back().value.emplace<DSV::kFloat>(3.f);
  row.elements.emplace_back().value.emplace<DSV::kDouble>(4.);
  row.elements.emplace_back().value.emplace<DSV::kBoolean>(false);
  row.elements.emplace_back().value.emplace<DSV::kString>("six");
  row.elements.emplace_back().value.emplace<DSV::kExtension>();
  // A second row with no elements.
  data_set.rows.emplace_back();

  // A template with one member metric and one parameter per value member, all declaring type 12
  // whatever value they hold, since the encoder writes type and value as given.
  pb::payload::Template tmpl;
  tmpl.version = "v1";
  Metric& member = tmpl.metrics.emplace_back();
  member.name = "member";
  member.value.emplace<Metric::kLong>(9u);
  using Par = pb::payload::Template::Parameter;
  auto param = [&](std::string_view name) -> Par& {
    auto& p = tmpl.parameters.emplace_back();
    p.name = name;
    p.type = 12;
    return p;
  };
  param("i").value.emplace<Par::kInt>(1u);
  param("l").value.emplace<Par::kLong>(2u);
  param("f").value.emplace<Par::kFloat>(3.f);
  param("d").value.emplace<Par::kDouble>(4.);
  param("b").value.emplace<Par::kBoolean>(true);
  param("s").value.emplace<Par::kString>("");
  param("x").value.emplace<Par::kExtension>();
  tmpl.template_ref = "ref";
  tmpl.is_definition = false;

  static constexpr std::array<std::uint8_t, 3> kBody{1, 2, 3};
  pb::Payload ours;
  // 1700000000000 needs six varint bytes and seq 255 needs two.
  ours.timestamp = 1700000000000;
  ours.seq = 255;
  ours.uuid = "uuid-1";
  ours.body = pb::BytesView{kBody};
  {
    Metric& m = ours.metrics.emplace_back();
    m.name = "full";
    // Alias 300 is a two-byte varint.
    m.alias = 300;
    m.timestamp = 1700000000000;
    m.datatype = 1;
    m.is_historical = true;
    m.is_transient = false;
    m.is_null = false;
    // Metadata with every member set; seq 2^31 takes five varint bytes.
    m.metadata = pb::payload::MetaData{.is_multi_part = false,
                                        .content_type = "text/plain",
                                        .size = 0,
                                        .seq = 1u << 31,
                                        .file_name = "f",
                                        .file_type = "t",
                                        .md5 = "",
                                        .description = "a description longer than sixteen bytes"};
    m.properties = props;
    // 4294967168 is 2^32 - 128, which is int8 -128 sign-extended to 32 bits.
    m.value.emplace<Metric::kInt>(4294967168u);
  }
  // One metric for each remaining value member, each on its own. -0.0 must still be written,
  // because the member is set even though the value compares equal to zero.
  ours.metrics.emplace_back().value.emplace<Metric::kLong>(1u << 31);
  ours.metrics.emplace_back().value.emplace<Metric::kFloat>(std::numeric_limits<float>::max());
  ours.metrics.emplace_back().value.emplace<Metric::kDouble>(-0.0);
  ours.metrics.emplace_back().value.emplace<Metric::kBoolean>(true);
  // The length is given as 8, so the NUL at index 1 and the non-ASCII bytes after it stay inside
  // the value.
  ours.metrics.emplace_back().value.emplace<Metric::kString>(std::string_view("h\0llo \xc3\xa9", 8));
  ours.metrics.emplace_back().value.emplace<Metric::kBytes>(pb::BytesView{kBody});
  ours.metrics.emplace_back().value.emplace<Metric::kDataSet>(pb::Ref<pb::payload::DataSet>{&data_set});
  ours.metrics.emplace_back().value.emplace<Metric::kTemplate>(pb::Ref<pb::payload::Template>{&tmpl});
  ours.metrics.emplace_back().value.emplace<Metric::kExtension>();
  // A metric with nothing set, which encodes as an empty nested message.
  ours.metrics.emplace_back();  // all absent

  // --- libprotobuf ---
  Proto expected;
  // The same message built with libprotobuf, field for field in the same order as above.
  expected.set_timestamp(1700000000000);
  expected.set_seq(255);
  expected.set_uuid("uuid-1");
  expected.set_body(std::string("\x01\x02\x03", 3));
  {
    auto* m = expected.add_metrics();
    m->set_name("full");
    m->set_alias(300);
    m->set_timestamp(1700000000000);
    m->set_datatype(1);
    m->set_is_historical(true);
    m->set_is_transient(false);
    m->set_is_null(false);
    auto* md = m->mutable_metadata();
    md->set_is_multi_part(false);
    md->set_content_type("text/plain");
    md->set_size(0);
    md->set_seq(1u << 31);
    md->set_file_name("f");
    md->set_file_type("t");
    md->set_md5("");
    md->set_description("a description longer than sixteen bytes");
    auto* ps = m->mutable_properties();
    // The keys are copied from props so that both sides list them in the same order.
    for (auto k : props.keys) ps->add_keys(std::string(k));
    auto pv = [&](std::uint32_t type) {
      auto* v = ps->add_values();
      v->set_type(type);
      v->set_is_null(false);
      return v;
    };
    Proto::PropertySet proto_inner;
    proto_inner.add_keys("k");
    proto_inner.add_values()->set_string_value("v");
    pv(1)->set_int_value(4294967295u);
    pv(4)->set_long_value(std::numeric_limits<std::uint64_t>::max());
    pv(9)->set_float_value(-0.25f);
    pv(10)->set_double_value(1e300);
    pv(11)->set_boolean_value(true);
    pv(12)->set_string_value("degC");
    *pv(20)->mutable_propertyset_value() = proto_inner;
    auto* list = pv(21)->mutable_propertysets_value();
    *list->add_propertyset() = proto_inner;
    *list->add_propertyset() = proto_inner;
    pv(0)->mutable_extension_value();
    // pv first sets is_null to false, and it is then set to true, matching the null value on our
    // side.
    pv(3)->set_is_null(true);
    m->set_int_value(4294967168u);
  }
  // 1u << 31 is an unsigned 32-bit value, so long_value gets 2^31 with no sign extension.
  expected.add_metrics()->set_long_value(1u << 31);
  expected.add_metrics()->set_float_value(std::numeric_limits<float>::max());
  expected.add_metrics()->set_double_value(-0.0);
  expected.add_metrics()->set_boolean_value(true);
  // An explicit length of 8 matches the string_view above, so the NUL is kept.
  expected.add_metrics()->set_string_value(std::string("h\0llo \xc3\xa9", 8));
  expected.add_metrics()->set_bytes_value(std::string("\x01\x02\x03", 3));
  {
    auto* ds = expected.add_metrics()->mutable_dataset_value();
    ds->set_num_of_columns(7);
    for (auto c : data_set.columns) ds->add_columns(std::string(c));
    for (auto t : data_set.types) ds->add_types(t);
    auto* r = ds->add_rows();
    r->add_elements()->set_int_value(1);
    r->add_elements()->set_long_value(2);
    r->add_elements()->set_float_value(3.f);
    r->add_elements()->set_double_value(4.);
    r->add_elements()->set_boolean_value(false);
    r->add_elements()->set_string_value("six");
    r->add_elements()->mutable_extension_value();
    ds->add_rows();
  }
  {
    auto* t = expected.add_metrics()->mutable_template_value();
    t->set_version("v1");
    auto* mm = t->add_metrics();
    mm->set_name("member");
    mm->set_long_value(9);
    auto p = [&](const char* name) {
      auto* x = t->add_parameters();
      x->set_name(name);
      x->set_type(12);
      return x;
    };
    p("i")->set_int_value(1);
    p("l")->set_long_value(2);
    p("f")->set_float_value(3.f);
    p("d")->set_double_value(4.);
    p("b")->set_boolean_value(true);
    p("s")->set_string_value("");
    p("x")->mutable_extension_value();
    t->set_template_ref("ref");
    t->set_is_definition(false);
  }
  expected.add_metrics()->mutable_extension_value();
  expected.add_metrics();

  // The size, the bytes and the decoded message must all agree with libprotobuf.
  const pb::Bytes encoded = pb::encode(ours);
  EXPECT_EQ(encoded.size(), pb::encoded_size(ours));
  EXPECT_EQ(hex(encoded), hex(serialize(expected)));
  // The oracle's decode also checks that libprotobuf re-serialises these bytes unchanged.
  const ProtoPayload decoded = decode(encoded);
  std::string diff;
  MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(expected, decoded)) << diff;
  EXPECT_EQ(encoded, pb::encode(ours)) << "encoding must not depend on earlier calls";

  // And back: our decoder reads libprotobuf's bytes into the very message we built.
  const pb::Bytes theirs = serialize(expected);
  // Reading libprotobuf's bytes back must give a payload equal to ours; on failure, the streamed
  // operator<< prints what was read.
  pb::DecodedPayload read;
  ASSERT_TRUE(pb::decode(theirs, read).has_value());
  EXPECT_EQ(read.payload, ours) << read.payload;
}

// Varints at every length boundary, where the encoder writes whole words and where (at the
// very start of the buffer) it falls back to bytes, against libprotobuf's bytes.
TEST(PbEncode, VarintBoundariesMatchLibprotobuf) {
  // Values at the edges of each varint length: 127 and 128 take 1 and 2 bytes, 16383 and 16384
  // take 2 and 3, 2^35 - 1 and 2^35 take 5 and 6, and 2^49 takes 8. 2^56 - 1 and 2^56 take 8 and
  // 9, and both 2^63 and the maximum take 10.
  const std::uint64_t values[] = {0,           1,           127,         128,
                                  16383,       16384,       (1ull << 35) - 1, 1ull << 35,
                                  (1ull << 49), (1ull << 56) - 1, 1ull << 56, 1ull << 63,
                                  std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t v : values) {
    SCOPED_TRACE(v);
    pb::Payload ours;
    ours.timestamp = v;
    ProtoPayload expected;
    expected.set_timestamp(v);
    for (int i = 0; i < 3; ++i) {  // the same timestamp again, as metrics of one payload share it
      Metric& m = ours.metrics.emplace_back();
      m.alias = v;
      m.timestamp = v;
      m.value.emplace<Metric::kLong>(v);
      auto* pm = expected.add_metrics();
      pm->set_alias(v);
      pm->set_timestamp(v);
      pm->set_long_value(v);
    }
    // seq is assigned last on both sides; the bytes must still match, so the order of assignment
    // cannot decide where the field goes.
    ours.seq = v;
    expected.set_seq(v);
    EXPECT_EQ(hex(pb::encode(ours)), hex(serialize(expected)));
    // The size computed ahead of encoding must equal libprotobuf's ByteSizeLong.
    EXPECT_EQ(pb::encoded_size(ours), expected.ByteSizeLong());
  }
}

TEST(Varint, ReadsWhatItWrites) {
  using radaz_ivozo::read_varint;
  using radaz_ivozo::VarintRead;
  // Values at the edges of varint lengths. 268435455 = 2^28 - 1 is the largest four-byte varint
  // and 2^28 the smallest five-byte one; 2^56 - 1 takes 8 bytes and ~0 takes 10.
  for (std::uint64_t v : {0ull, 127ull, 128ull, 300ull, 268435455ull, 268435456ull, (1ull << 56) - 1, ~0ull}) {
    SCOPED_TRACE(v);
    std::uint8_t buffer[10];
    // write_varint returns the end of what it wrote; the distance from the start is the length,
    // which varint_size must predict.
    const std::size_t n = static_cast<std::size_t>(radaz_ivozo::write_varint(buffer, v) - buffer);
    EXPECT_EQ(n, radaz_ivozo::varint_size(v));
    // The one-word forms of the writers' fast paths: the same bytes, wherever the varint fits.
    if constexpr (std::endian::native == std::endian::little) {
      // varint_word gives the first n varint bytes as one integer. On little-endian hosts its low
      // n bytes in memory must equal the bytes written.
      if (n <= 4) {
        const std::uint32_t w = radaz_ivozo::varint_word(static_cast<std::uint32_t>(v), n);
        EXPECT_EQ(std::memcmp(&w, buffer, n), 0) << "32-bit word";
      }
      if (n <= 8) {
        const std::uint64_t w = radaz_ivozo::varint_word(v, n);
        EXPECT_EQ(std::memcmp(&w, buffer, n), 0) << "64-bit word";
      }
    }
    // Reading back exactly the bytes written gives the value and consumes all n. One byte fewer
    // ends on a continuation bit and is reported as Incomplete.
    const VarintRead read = read_varint(std::span<const std::uint8_t>(buffer, n));
    EXPECT_EQ(read.status, VarintRead::Status::Ok);
    EXPECT_EQ(read.value, v);
    EXPECT_EQ(read.length, n);
    if (n > 1) {
      EXPECT_EQ(read_varint(std::span<const std::uint8_t>(buffer, n - 1)).status,
                VarintRead::Status::Incomplete);
    }
  }
  // MQTT's variable byte integers stop at four bytes: a fifth is malformed.
  const std::uint8_t five[] = {0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(read_varint(five, 4).status, VarintRead::Status::TooLong);
  const std::uint8_t max4[] = {0xff, 0xff, 0xff, 0x7f};
  // The largest four-byte value, 2^28 - 1, is still read.
  EXPECT_EQ(read_varint(max4, 4).value, 268435455u);
}

// The printer lists only the fields that are set, in field order, names each value by its member,
// and quotes strings.
TEST(PbEncode, PrintsReadably) {
  Metric m;
  m.alias = 2;
  m.is_null = false;
  m.value.emplace<Metric::kString>("on");
  pb::Payload p = stamped(5, 0);
  p.metrics.push_back(m);
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(),
            "payload{timestamp:5,metrics:[metric{alias:2,is_null:false,string_value:\"on\"}],seq:0}");
}

}  // namespace
}  // namespace radaz_ivozo::test_support
