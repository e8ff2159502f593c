// The data path of a faker allocates nothing on the heap but the payload's own buffer, once
// it has warmed up. Its own executable: it counts allocations with a replaced operator new.

#include <gtest/gtest.h>

#include "fake_spb/faker.hpp"
#include "schema_builders.hpp"
#include "support/allocation_counter.hpp"

namespace radaz_ivozo::test_support {
namespace {

using radaz_ivozo::fake_spb::NodeDeviceFaker;
using radaz_ivozo::fake_spb::Properties;

// Twenty metrics of every kind, with strings longer than any small-string buffer,
// metadata and properties: everything a data payload carries.
std::shared_ptr<const MetricList> busy_metrics() {
  // Builds a number schema over [lo, hi] in the type of lo.
  auto range = [](auto lo, auto hi) {
    using T = decltype(lo);
    return ValueSchema{fj::NumberSchema<T>{fj::NumberRangeSchema<T>{lo, hi}}};
  };
  // Random strings of fixed length 40, longer than any small-string buffer, so keeping them would
  // need the heap.
  const fj::StringSchema long_random{fj::StringSchema::Random{
      std::nullopt, fj::NumberSchema<std::uint64_t>{fj::NumberSchema<std::uint64_t>::Fixed{40}}}};
  std::vector<MetricSchema> list;
  // Ten metrics per pass and two passes give the twenty metrics, each name appearing twice.
  for (int i = 0; i < 2; ++i) {
    list.push_back(metric("bool", ValueSchema{fj::BoolSchema{}}));
    list.push_back(metric("int8", range(std::int8_t{-5}, std::int8_t{5})));
    list.push_back(metric("int16", option(range(std::int16_t{-5}, std::int16_t{5}))));
    list.push_back(metric("uint32", range(std::uint32_t{0}, std::uint32_t{4000000000u})));
    list.push_back(metric("float", range(0.0f, 1.0f)));
    // An option of an option, so nested wrappers are on the path too.
    list.push_back(metric("double", option(option(range(0.0, 1.0)))));
    list.push_back(metric("samples", ValueSchema{fj::StringSchema{fj::StringSchema::Samples{
                                         {"a rather long sample text of forty chars", "short"}}}}));
    list.push_back(metric("random", ValueSchema{long_random}));
    // An integer start with Unit::None can be stepped; with a unit it would fail on every draw.
    list.push_back(metric("datetime", ValueSchema{fj::TimestampSchema(
                                          fj::TimestampValue(std::int64_t{0}),
                                          fj::TimestampInterval{fj::TimestampInterval::Unit::None, 1})}));
    // This metric alone carries flags, metadata and properties.
    MetricSchema rich = metric("rich", range(std::uint64_t{0}, std::uint64_t{1} << 50));
    rich.is_historical = fj::BoolSchema{};
    rich.metadata.emplace();
    rich.metadata->description = long_random;
    rich.metadata->size = fj::NumberSchema<std::uint64_t>{fj::NumberRangeSchema<std::uint64_t>{}};
    rich.properties.emplace();
    rich.properties->emplace("unit", ValueSchema{long_random});
    rich.properties->emplace("scale", option(range(0.0, 2.0)));
    list.push_back(std::move(rich));
  }
  return list_of(std::move(list));
}

TEST(HotPath, DataPayloadAllocatesOnlyItsBuffer) {
  auto device = NodeDeviceFaker::new_device("G", timestamps(0, 1000), "N", "D", busy_metrics());
  // Twenty warm-up payloads let every reused buffer and table reach its steady size before
  // counting starts.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(device.data_payload().has_value());

  constexpr std::size_t kPayloads = 200;
  // allocations() reads the count kept by the replaced operator new.
  const std::size_t before = allocations();
  for (std::size_t i = 0; i < kPayloads; ++i) {
    auto bytes = device.data_payload();
    ASSERT_TRUE(bytes.has_value());
  }
  // Exactly one allocation per payload: the returned buffer, and nothing per metric.
  EXPECT_EQ(allocations() - before, kPayloads) << "one buffer per payload, nothing per metric";
}

}  // namespace
}  // namespace radaz_ivozo::test_support
