/*
 * Tests how a schema's node_devices entries become fakers grouped by node id, the ids and topic
 * strings each faker builds, and alias assignment in first-meeting order. It also covers sharing
 * one copy of equal metric lists, and datetime sequences counted per entity. Payloads come from
 * NodeDeviceFaker's birth_payload and data_payload and are read back with decode.
 */
#include <gtest/gtest.h>

#include <map>

#include "fake_spb/faker.hpp"
#include "oracle.hpp"
#include "schema_builders.hpp"

namespace radaz_ivozo::test_support {
namespace {

using radaz_ivozo::fake_spb::NodeDeviceFaker;
using radaz_ivozo::fake_spb::NodeDeviceSchema;
using radaz_ivozo::fake_spb::Schema;

NodeDeviceSchema entry(std::string node, std::optional<std::string> device,
                       std::shared_ptr<const MetricList> metrics) {
  return NodeDeviceSchema{std::move(node), std::move(device), std::move(metrics)};
}

// The first metric's name tells which entry a faker was built from; an empty list gives "".
std::string first_metric(const NodeDeviceFaker& f) {
  return f.metrics().empty() ? "" : f.metrics().front().name;
}

// Node N has two node entries and three device entries, two of them with the same id. "orphan" has
// a device but no node entry, and M has an empty device id.
TEST(NodeDevices, GroupsEntriesByNode) {
  Schema schema;
  schema.group_id = "G";
  schema.timestamp = timestamps(0, 1);
  schema.node_devices.push_back(entry("N", "D1", named({"d1"})));
  schema.node_devices.push_back(entry("N", std::nullopt, named({"first"})));
  schema.node_devices.push_back(entry("N", "D2", named({"d2"})));
  schema.node_devices.push_back(entry("N", std::nullopt, named({"second"})));
  schema.node_devices.push_back(entry("N", "D1", named({"d1 again"})));
  schema.node_devices.push_back(entry("orphan", "D", named({})));
  schema.node_devices.push_back(entry("M", "", named({})));
  const auto timestamp = schema.timestamp;

  auto map = radaz_ivozo::fake_spb::node_devices(std::move(schema));

  // Entries are grouped by node id alone, so there are three groups: N, orphan and M.
  ASSERT_EQ(map.size(), 3u);
  const auto& n = map.at("N");
  ASSERT_TRUE(n.node.has_value());
  EXPECT_TRUE(n.node->is_node());
  // A later node entry replaces an earlier one for the same node.
  EXPECT_EQ(first_metric(*n.node), "second") << "the last node entry wins";
  ASSERT_EQ(n.devices.size(), 3u);
  EXPECT_EQ(first_metric(n.devices[0]), "d1");
  EXPECT_EQ(first_metric(n.devices[1]), "d2");
  EXPECT_EQ(first_metric(n.devices[2]), "d1 again");
  // Devices keep their entry order, and a repeated device id gives a separate faker with the same
  // topic.
  EXPECT_EQ(n.devices[0].data_topic(), n.devices[2].data_topic()) << "repeated device ids kept";
  EXPECT_FALSE(map.at("orphan").node.has_value());
  EXPECT_EQ(map.at("orphan").devices.size(), 1u);
  // An empty device id still leaves the trailing slash in the topic.
  EXPECT_EQ(map.at("M").devices.at(0).data_topic(), "spBv1.0/G/DDATA/M/");
  // One reference is held by the local copy plus one per faker: N's node, its three devices,
  // orphan's device and M's device.
  EXPECT_EQ(timestamp.use_count(), 1 + 6) << "one timestamp generator shared by every faker";
}

// Topics are "spBv1.0/" + group + "/" + kind + "/" + node, plus "/" + device for a device. Group
// and node ids go in unchanged, spaces and slashes included, and gen_topic puts N or D before the
// given suffix.
TEST(NodeDeviceFaker, IdsAndTopics) {
  struct Case {
    NodeDeviceFaker faker;
    const char* display_id;
    const char* birth;
    const char* data;
    const char* gen_x;
  };
  const Case cases[] = {
      {NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", named({})), "N",
       "spBv1.0/G/NBIRTH/N", "spBv1.0/G/NDATA/N", "spBv1.0/G/NX/N"},
      {NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "D", named({})), "N/D",
       "spBv1.0/G/DBIRTH/N/D", "spBv1.0/G/DDATA/N/D", "spBv1.0/G/DX/N/D"},
      {NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "", named({})), "N/",
       "spBv1.0/G/DBIRTH/N/", "spBv1.0/G/DDATA/N/", "spBv1.0/G/DX/N/"},
      {NodeDeviceFaker::new_node("a b", timestamps(0, 1), "x/y", named({})), "x/y",
       "spBv1.0/a b/NBIRTH/x/y", "spBv1.0/a b/NDATA/x/y", "spBv1.0/a b/NX/x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display_id);
    EXPECT_EQ(c.faker.display_id(), c.display_id);
    EXPECT_EQ(c.faker.birth_topic(), c.birth);
    EXPECT_EQ(c.faker.data_topic(), c.data);
    EXPECT_EQ(c.faker.gen_topic("X"), c.gen_x);
    EXPECT_EQ(c.faker.ncmd_topic(), "spBv1.0/" + c.faker.group_id() + "/NCMD/" + c.faker.node_id())
        << "a device's command topic is its node's";
  }
}

TEST(NodeDeviceFaker, AliasesStayTheSameOnceEveryMetricHasOne) {
  auto faker = NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", named({"a", "b", "a"}));
  // "x" is met before the list, so it takes the counter's first value, 0.
  EXPECT_EQ(faker.get_alias("x"), 0u);
  // The payload meets the list in order: "a" gets 1, "b" gets 2, and the repeated "a" keeps 1.
  ASSERT_TRUE(faker.data_payload().has_value());
  // Met in file order during the payload; a repeated name keeps its first alias.
  EXPECT_EQ(faker.get_alias("a"), 1u);
  EXPECT_EQ(faker.get_alias("b"), 2u);
  EXPECT_EQ(faker.get_alias("x"), 0u) << "a name met before the list keeps its alias";
  // A new name after the list takes the next number, 3, and keeps it.
  EXPECT_EQ(faker.get_alias("y"), 3u);
  EXPECT_EQ(faker.get_alias("y"), 3u);
}

TEST(NodeDeviceFaker, AliasesFollowFirstMeetingOrder) {
  auto faker = NodeDeviceFaker::new_node("G", timestamps(0, 1), "N", named({}));
  EXPECT_EQ(faker.get_alias("a"), 0u);
  EXPECT_EQ(faker.get_alias("b"), 1u);
  EXPECT_EQ(faker.get_alias("a"), 0u);
  // "a " with a trailing space is a different name and gets a new alias.
  EXPECT_EQ(faker.get_alias("a "), 2u) << "names are compared whole";

  auto copy = faker;
  EXPECT_EQ(copy.get_alias("b"), 1u) << "a copy keeps the aliases assigned before it";
  // The copy and the original draw from one counter: c=3 in the copy, then d=4 and c=5 in the
  // original.
  EXPECT_EQ(copy.get_alias("c"), 3u) << "and draws new ones from the shared counter";
  EXPECT_EQ(faker.get_alias("d"), 4u);
  EXPECT_EQ(faker.get_alias("c"), 5u) << "alias maps are not shared";

  auto other = NodeDeviceFaker::new_device("G", timestamps(0, 1), "N", "D", named({}));
  // A faker built on its own has its own counter, starting at 0.
  EXPECT_EQ(other.get_alias("c"), 0u) << "every faker made from an entry counts on its own";
}

}  // namespace
}  // namespace radaz_ivozo::test_support

namespace radaz_ivozo::test_support {
namespace {

// Metric lists that compare equal are stored once, so the fakers' metrics() return the same
// address. B's differs only in its sample string, and C and D share a datetime option list.
TEST(NodeDevices, EqualMetricListsAreReadFromOneCopy) {
  auto schema = Schema::from_str(R"(
group_id = "G"
timestamp = { interval = "1" }
[[node_devices]]
node = "A"
metrics = [{ name = "x", value = { type = "int8", fixed = 1 } }, { name = "y", value = { type = "string", samples = ["a"] } }]
[[node_devices]]
node = "A"
device = "d"
metrics = [{ name = "x", value = { type = "int8", fixed = 1 } }, { name = "y", value = { type = "string", samples = ["a"] } }]
[[node_devices]]
node = "B"
metrics = [{ name = "x", value = { type = "int8", fixed = 1 } }, { name = "y", value = { type = "string", samples = ["b"] } }]
[[node_devices]]
node = "C"
metrics = [{ name = "t", value = { type = "option", value = { type = "datetime", interval = "1s" } } }]
[[node_devices]]
node = "D"
metrics = [{ name = "t", value = { type = "option", value = { type = "datetime", interval = "1s" } } }]
)");
  ASSERT_TRUE(schema) << schema.error().to_error().to_line();
  auto map = radaz_ivozo::fake_spb::node_devices(std::move(*schema));
  const auto* a = &map.at("A").node->metrics();
  EXPECT_EQ(&map.at("A").devices.at(0).metrics(), a);
  EXPECT_NE(&map.at("B").node->metrics(), a) << "a different option";
  EXPECT_EQ(&map.at("C").node->metrics(), &map.at("D").node->metrics()) << "datetimes too";
}

// The values each datetime of a payload took, by metric name ("u") or property ("u.p").
using Drawn = std::map<std::string, std::vector<std::int64_t>>;

// Alias-to-name entries come from metrics that carry a name, as births do, and data metrics are
// then looked up by alias. The bdSeq and Rebirth control metrics are skipped.
void record(const ProtoPayload& payload, std::map<std::uint64_t, std::string>& names, Drawn& drawn) {
  for (const ProtoMetric& m : payload.metrics()) {
    if (m.has_name()) names[m.alias()] = m.name();
    const std::string& name = names.at(m.alias());
    if (name == "bdSeq" || name == "Node Control/Rebirth") continue;
    // Absent values take no entry, so an option's empty draw leaves no gap in the recorded list.
    if (!m.is_null()) drawn[name].push_back(static_cast<std::int64_t>(m.long_value()));
    for (int i = 0; i < m.properties().keys_size(); ++i) {
      const auto& value = m.properties().values(i);
      // Property values are keyed as metric name, dot, property key.
      if (!value.is_null()) drawn[name + "." + m.properties().keys(i)].push_back(static_cast<std::int64_t>(value.long_value()));
    }
  }
}

// An entity whose list is read by others counts each of its datetimes on its own, in births
// and data alike, an option's absent draw taking none; copies of its faker count with it.
TEST(NodeDevices, EveryEntityCountsItsOwnDatetimes) {
  // t steps by 1 and v by -1. u is an option whose value and properties p and q each keep their
  // own start and step.
  constexpr std::string_view kList = R"(metrics = [
  { name = "t", value = { type = "datetime", start_time = 100, interval = "1" } },
  { name = "n", value = { type = "int8", fixed = 1 }, properties = { k = { type = "int8", fixed = 2 } } },
  { name = "u", value = { type = "option", value = { type = "datetime", start_time = 200, interval = "10" } }, properties = { p = { type = "datetime", start_time = 300, interval = "100" }, q = { type = "option", value = { type = "datetime", start_time = 400, interval = "1000" } } } },
  { name = "v", value = { type = "datetime", start_time = 500, interval = "-1" } },
])";
  auto schema = Schema::from_str("group_id = \"G\"\ntimestamp = { interval = \"1\" }\n"
                                 "[[node_devices]]\nnode = \"C\"\n" + std::string(kList) +
                                 "\n[[node_devices]]\nnode = \"D\"\n" + std::string(kList));
  ASSERT_TRUE(schema) << schema.error().to_error().to_line();
  auto map = radaz_ivozo::fake_spb::node_devices(std::move(*schema));
  NodeDeviceFaker& c = *map.at("C").node;
  NodeDeviceFaker& d = *map.at("D").node;
  // C and D read one shared list, yet each must keep its own datetime counters.
  ASSERT_EQ(&c.metrics(), &d.metrics());

  std::map<std::uint64_t, std::string> c_names, d_names;
  Drawn c_drawn, d_drawn;
  auto birth = [](NodeDeviceFaker& f) {
    std::string lines;
    return decode(*f.birth_payload(lines));
  };
  record(birth(c), c_names, c_drawn);
  record(birth(d), d_names, d_drawn);
  // The copy is taken after c's birth, so c's alias names also decode the copy's payloads, and its
  // draws land in c's lists.
  NodeDeviceFaker c_copy = c;  // with c's aliases
  for (int round = 0; round < 40; ++round) {
    record(decode(*c.data_payload()), c_names, c_drawn);
    record(decode(*c_copy.data_payload()), c_names, c_drawn);
    // D makes a data payload only on even rounds, 20 in all, and none of C's draws may move its
    // counters.
    if (round % 2 == 0) record(decode(*d.data_payload()), d_names, d_drawn);
    // A birth from the copy on rounds 0, 10, 20 and 30 also draws from C's sequences.
    if (round % 10 == 0) record(birth(c_copy), c_names, c_drawn);
  }

  const std::map<std::string, std::pair<std::int64_t, std::int64_t>> sequences = {
      {"t", {100, 1}}, {"u", {200, 10}}, {"u.p", {300, 100}}, {"u.q", {400, 1000}}, {"v", {500, -1}}};
  // For both entities every sequence must be exactly start + i*step, so no draw of the other
  // entity, the copy, or an absent option skipped a value.
  for (const auto& [entity, drawn] : {std::pair{"C", &c_drawn}, std::pair{"D", &d_drawn}}) {
    for (const auto& [name, start_step] : sequences) {
      SCOPED_TRACE(std::string(entity) + " " + name);
      const std::vector<std::int64_t>& values = (*drawn)[name];
      ASSERT_FALSE(values.empty());
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i], start_step.first + static_cast<std::int64_t>(i) * start_step.second) << "value " << i;
      }
    }
  }
  // For C: 1 birth, 40 data payloads from c, 40 from the copy and 4 births from the copy give 85
  // values of t.
  EXPECT_EQ(c_drawn["t"].size(), 1u + 80 + 4);
  // For D: 1 birth and 20 data payloads.
  EXPECT_EQ(d_drawn["t"].size(), 1u + 20);
}

}  // namespace
}  // namespace radaz_ivozo::test_support
