// The data path writes its own bytes; they must be those of the generic encoder for the same
// metrics. Random schemas of every value kind, with fixed values so that both sides can be
// compared byte for byte: flags, metadata, properties, options, long texts (metric lengths
// past 127 bytes), many metrics (aliases past 127), repeated names.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "fake_spb/faker.hpp"
#include "oracle.hpp"
#include "schema_builders.hpp"

namespace radaz_ivozo::test_support {
namespace {

namespace pb = radaz_ivozo::fake_spb::pb;
using radaz_ivozo::fake_spb::MetadataSchema;
using radaz_ivozo::fake_spb::NodeDeviceFaker;

fj::NumberSchema<std::uint64_t> fixed_u64(std::uint64_t v) {
  return fj::NumberSchema<std::uint64_t>{fj::NumberSchema<std::uint64_t>::Fixed{v}};
}

class SchemaMaker {
 public:
  explicit SchemaMaker(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  std::string text() {
    std::string s(chance(20) ? below(200) : below(12), 'x');
    for (char& c : s) c = static_cast<char>('a' + below(26));
    return s;
  }

  // A fixed value of any kind; values span their whole type, so varints of every length.
  ValueSchema leaf() {
    const std::uint64_t bits = chance(50) ? rng_() : rng_() >> (8 * below(8));
    const auto as = [&](auto zero) {
      using T = decltype(zero);
      T v;
      std::memcpy(&v, &bits, sizeof v);
      return fixed(v);
    };
    switch (below(13)) {
      case 0: return fixed_bool(chance(50));
      case 1: return as(std::int8_t{});
      case 2: return as(std::int16_t{});
      case 3: return as(std::int32_t{});
      case 4: return as(std::int64_t{});
      case 5: return as(std::uint8_t{});
      case 6: return as(std::uint16_t{});
      case 7: return as(std::uint32_t{});
      case 8: return as(std::uint64_t{});
      case 9: return as(float{});
      case 10: return as(double{});
      case 11:
        if (chance(50)) return test_support::text(text());
        return ValueSchema{fj::StringSchema{fj::StringSchema::Samples{{text()}}}};
      default:  // a datetime that stays put
        return ValueSchema{fj::TimestampSchema(
            fj::TimestampValue(static_cast<std::int64_t>(bits)),
            fj::TimestampInterval{fj::TimestampInterval::Unit::None, 0})};
    }
  }

  // Mostly a bare value; sometimes an option of one (a coin), or wrappers that end in an
  // empty option (absent whatever the coins say).
  ValueSchema value(bool coin_allowed, bool& coin) {
    coin = false;
    const std::uint64_t pick = below(10);
    if (pick == 0 && coin_allowed) {
      coin = true;
      return option(leaf());
    }
    if (pick == 1) {
      ValueSchema empty{OptionSchema{}};
      return chance(50) ? option(std::move(empty)) : std::move(empty);
    }
    return leaf();
  }

  MetricSchema metric_schema(std::string name, bool coin_allowed, bool& coin) {
    MetricSchema m = metric(std::move(name), value(coin_allowed, coin));
    if (chance(15)) m.is_historical = fj::BoolSchema{chance(50)};
    if (chance(15)) m.is_transient = fj::BoolSchema{chance(50)};
    if (chance(15)) {
      MetadataSchema& md = m.metadata.emplace();
      if (chance(50)) md.is_multi_part = fj::BoolSchema{chance(50)};
      if (chance(50)) md.content_type = fixed_text(text());
      if (chance(50)) md.size = fixed_u64(rng_());
      if (chance(50)) md.seq = fixed_u64(below(300));
      if (chance(50)) md.file_name = fixed_text(text());
      if (chance(50)) md.description = fixed_text(text());
    }
    if (chance(15)) {
      auto& props = m.properties.emplace();
      for (std::uint64_t n = below(4); n > 0; --n) {
        bool unused = false;
        props.emplace(text(), value(false, unused));
      }
    }
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

struct RandomSchema {
  std::shared_ptr<const MetricList> metrics;
  std::vector<bool> coins;  // per metric: its value depends on a coin
};

RandomSchema random_schema(SchemaMaker& maker) {
  const std::uint64_t count = maker.chance(10) ? 130 + maker.below(100) : maker.below(25);
  std::vector<MetricSchema> list;
  RandomSchema schema;
  int coins = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Now and then a name met before: both metrics share its alias.
    const std::string name = i > 0 && maker.chance(5) ? "m" + std::to_string(maker.below(i))
                                                      : "m" + std::to_string(i);
    bool coin = false;
    list.push_back(maker.metric_schema(name, coins < 2, coin));
    coins += coin;
    schema.coins.push_back(coin);
  }
  schema.metrics = list_of(std::move(list));
  return schema;
}

// The generic encoder's bytes for the metrics of the faker's next values, at the timestamp
// and seq of the data payload `bytes`. The coins of option values are drawn again until they
// agree with the payload's.
std::vector<std::uint8_t> generic_bytes(NodeDeviceFaker& faker, const RandomSchema& schema,
                                        const ProtoPayload& decoded) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto metrics = faker.metric_values(false, decoded.timestamp());
    EXPECT_TRUE(metrics.has_value());
    if (!metrics) return {};
    bool agree = true;
    for (std::size_t i = 0; i < metrics->size(); ++i) {
      if (schema.coins[i] && (*metrics)[i].is_null != decoded.metrics(static_cast<int>(i)).is_null())
        agree = false;
    }
    if (!agree) continue;
    pb::Payload payload;
    payload.timestamp = decoded.timestamp();
    payload.metrics.assign(metrics->begin(), metrics->end());
    payload.seq = decoded.seq();
    return pb::encode(payload);
  }
  ADD_FAILURE() << "the coins never agreed";
  return {};
}

TEST(DataPath, SameBytesAsTheGenericEncoder) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SchemaMaker maker(seed);
    const RandomSchema schema = random_schema(maker);
    const auto start = static_cast<std::int64_t>(maker.below(std::uint64_t{1} << 50));
    const bool device = maker.chance(50);
    NodeDeviceFaker faker =
        device ? NodeDeviceFaker::new_device("G", timestamps(start, 1000), "N", "D", schema.metrics)
               : NodeDeviceFaker::new_node("G", timestamps(start, 1000), "N", schema.metrics);
    // A birth first fixes the aliases before the data path meets them (shifted by two on a
    // node); otherwise the data path fixes them itself.
    if (maker.chance(50)) {
      std::string lines;
      ASSERT_TRUE(faker.birth_payload(lines).has_value());
    }
    for (int payload = 0; payload < 3; ++payload) {
      auto bytes = faker.data_payload();
      ASSERT_TRUE(bytes.has_value()) << bytes.error().to_error().to_line();
      const ProtoPayload decoded = decode(*bytes);
      ASSERT_EQ(decoded.metrics_size(), static_cast<int>(schema.coins.size()));
      EXPECT_EQ(hex(generic_bytes(faker, schema, decoded)), hex(*bytes));
    }
  }
}

TEST(DataPath, FailureHalfWayKeepsTheAliasesMet) {
  // The second metric fails at every draw: the first keeps the alias it took, the failing
  // one has taken its own, the third none; a later birth continues from there.
  auto device = NodeDeviceFaker::new_device(
      "G", timestamps(0, 1), "N", "D",
      [] {
        std::vector<MetricSchema> list;
        list.push_back(metric("a", fixed_bool(true)));
        list.push_back(metric("b", empty_samples()));
        list.push_back(metric("c", fixed_bool(true)));
        return list_of(std::move(list));
      }());
  EXPECT_FALSE(device.data_payload().has_value());
  EXPECT_FALSE(device.data_payload().has_value());
  EXPECT_EQ(device.seq_counter(), 0);
  EXPECT_EQ(device.get_alias("c"), 2u);
  EXPECT_EQ(device.get_alias("b"), 1u);
}

TEST(DataPath, OptionsCarryTheChangedMetricsShiftTheClockAndBreakAnAlias) {
  std::vector<MetricSchema> list;
  for (int i = 0; i < 70; ++i) list.push_back(metric("m" + std::to_string(i), fixed_bool(true)));
  auto device = NodeDeviceFaker::new_device("G", timestamps(5000, 1), "N", "D", list_of(std::move(list)));
  const std::vector<std::uint64_t> changed = {(1ULL << 3) | (1ULL << 40), 1ULL << 5};  // metrics 3, 40, 69

  NodeDeviceFaker::DataOptions options{changed, -2000, false};
  auto bytes = device.data_payload(options);
  ASSERT_TRUE(bytes.has_value());
  ProtoPayload decoded = decode(*bytes);
  ASSERT_EQ(decoded.metrics_size(), 3);
  EXPECT_EQ(decoded.metrics(0).alias(), 3u);
  EXPECT_EQ(decoded.metrics(1).alias(), 40u);
  EXPECT_EQ(decoded.metrics(2).alias(), 69u);
  EXPECT_EQ(decoded.timestamp(), 3000u);
  EXPECT_EQ(decoded.metrics(2).timestamp(), 3000u);
  EXPECT_EQ(decoded.seq(), 0u);

  // A shift beyond the clock's start stops at zero; a skip moves the next seq on.
  device.skip_seq(2);
  options = {{}, -1'000'000, true};
  bytes = device.data_payload(options);
  ASSERT_TRUE(bytes.has_value());
  decoded = decode(*bytes);
  ASSERT_EQ(decoded.metrics_size(), 70);
  EXPECT_EQ(decoded.metrics(0).alias(), NodeDeviceFaker::kUnknownAlias);
  EXPECT_EQ(decoded.metrics(1).alias(), 1u);
  EXPECT_EQ(decoded.timestamp(), 0u);
  EXPECT_EQ(decoded.seq(), 3u);
}

}  // namespace
}  // namespace radaz_ivozo::test_support
