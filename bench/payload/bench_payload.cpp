// Payload building and encoding against libprotobuf's generated code building and serialising
// the same content on an arena. Every benchmark ends with the bytes in an exactly sized
// std::vector, and reports its heap allocations per payload (counted by the replaced global
// operator new). Pairs that compare like with like:
//
// - BM_DataPayload_Ours / BM_DataPayload_Protobuf: 20 metrics of mixed kinds with the same
//   values on both sides. Ours is the real data path of a device faker whose generators are
//   fixed values (payload timestamp draw, value dispatch, aliases, seq, writing); libprotobuf
//   sets the same prepared values on its messages. The first payloads of the two sides are
//   checked to be byte-identical.
// - BM_DataPayload_Faker / BM_DataPayload_ProtobufRandom: the same, with values drawn at
//   random by the same generators on both sides (ranges, samples, a datetime).
// - BM_BirthPayload_Ours / BM_BirthPayload_Protobuf: births (names, metadata, properties)
//   through our generic encoder from a refilled pb::Payload.
// - BM_DataPayload_GenericEncoder: the data content through the generic encoder (refilled
//   pb::Payload, sized then written), which the data path no longer uses: for reference.
// The *_ProtobufHeapArena variants let libprotobuf take its arena blocks from the heap.

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <string>
#include <vector>

#include "fake_spb/faker.hpp"
#include "fake_spb/pb/payload.hpp"
#include "sparkplug_b.pb.h"
#include "support/allocation_counter.hpp"

namespace {

namespace pb = radaz_ivozo::fake_spb::pb;
namespace fs = radaz_ivozo::fake_spb;
namespace fj = radaz_ivozo::fake_json;
using pb::payload::Metric;
using Proto = org::eclipse::tahu::protobuf::Payload;

constexpr std::size_t kMetrics = 20;
constexpr std::uint64_t kStart = 1'700'000'000'000;

// The content of both sides: 20 metrics cycling through the value kinds.
struct Content {
  std::vector<std::string> names;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> datatypes;
  std::vector<Metric::Value> values;  // string values borrow from texts
};

const Content& content() {
  static const Content c = [] {
    Content c;
    c.texts.reserve(kMetrics);
    for (std::size_t i = 0; i < kMetrics; ++i) {
      c.names.push_back("Area " + std::to_string(i / 5) + "/Line/Sensor " + std::to_string(i));
      Metric::Value v;
      std::uint32_t datatype = 0;
      switch (i % 10) {
        case 0: datatype = 1, v.emplace<Metric::kInt>(static_cast<std::uint32_t>(-17)); break;
        case 1: datatype = 3, v.emplace<Metric::kInt>(123456u + i); break;
        case 2: datatype = 4, v.emplace<Metric::kLong>(static_cast<std::uint64_t>(-99999999999LL)); break;
        case 3: datatype = 7, v.emplace<Metric::kLong>(4000000000u); break;
        case 4: datatype = 8, v.emplace<Metric::kLong>(kStart + i); break;
        case 5: datatype = 9, v.emplace<Metric::kFloat>(21.5f + static_cast<float>(i)); break;
        case 6: datatype = 10, v.emplace<Metric::kDouble>(1013.25 * static_cast<double>(i)); break;
        case 7: datatype = 11, v.emplace<Metric::kBoolean>(i % 3 == 0); break;
        case 8: datatype = 12, v.emplace<Metric::kString>(c.texts.emplace_back("running")); break;
        case 9: datatype = 13, v.emplace<Metric::kLong>(kStart - 5000); break;
      }
      c.datatypes.push_back(datatype);
      c.values.push_back(v);
    }
    return c;
  }();
  return c;
}

void set_value(Proto::Metric* m, const Metric::Value& v) {
  switch (v.index()) {
    case Metric::kInt: m->set_int_value(std::get<Metric::kInt>(v)); break;
    case Metric::kLong: m->set_long_value(std::get<Metric::kLong>(v)); break;
    case Metric::kFloat: m->set_float_value(std::get<Metric::kFloat>(v)); break;
    case Metric::kDouble: m->set_double_value(std::get<Metric::kDouble>(v)); break;
    case Metric::kBoolean: m->set_boolean_value(std::get<Metric::kBoolean>(v)); break;
    case Metric::kString: {
      const std::string_view s = std::get<Metric::kString>(v);
      m->set_string_value(s.data(), s.size());
      break;
    }
  }
}

// Our side keeps one Payload and refills it, as a faker does.
void fill_ours(pb::Payload& p, bool birth, std::uint64_t ts, std::uint64_t seq) {
  const Content& c = content();
  p.metrics.resize(kMetrics);
  for (std::size_t i = 0; i < kMetrics; ++i) {
    Metric& m = p.metrics[i];
    if (birth) m.name = c.names[i];
    m.alias = i;
    m.timestamp = ts;
    m.datatype = c.datatypes[i];
    m.is_null = false;
    if (birth) {
      m.metadata.emplace();
      m.metadata->content_type = "text/plain";
      m.metadata->size = 64;
      m.metadata->description = "sensor reading";
      pb::payload::PropertySet& props = m.properties ? *m.properties : m.properties.emplace();
      props.keys.clear();
      props.values.clear();
      props.keys.emplace_back("engUnit");
      auto& unit = props.values.emplace_back();
      unit.type = 12;
      unit.is_null = false;
      unit.value.emplace<pb::payload::PropertyValue::kString>("degC");
      props.keys.emplace_back("scale");
      auto& scale = props.values.emplace_back();
      scale.type = 10;
      scale.is_null = false;
      scale.value.emplace<pb::payload::PropertyValue::kDouble>(0.1);
    }
    m.value = c.values[i];
  }
  p.timestamp = ts;
  p.seq = seq;
}

// block: the arena's first block, reused (libprotobuf's best case); empty: a default arena,
// which takes its blocks from the heap.
pb::Bytes protobuf_payload(std::vector<char>& block, bool birth, std::uint64_t ts,
                           std::uint64_t seq) {
  const Content& c = content();
  google::protobuf::ArenaOptions options;
  if (!block.empty()) {
    options.initial_block = block.data();
    options.initial_block_size = block.size();
  }
  google::protobuf::Arena arena(options);
  auto* p = google::protobuf::Arena::CreateMessage<Proto>(&arena);
  p->set_timestamp(ts);
  p->mutable_metrics()->Reserve(kMetrics);
  for (std::size_t i = 0; i < kMetrics; ++i) {
    Proto::Metric* m = p->add_metrics();
    if (birth) m->set_name(c.names[i]);
    m->set_alias(i);
    m->set_timestamp(ts);
    m->set_datatype(c.datatypes[i]);
    m->set_is_null(false);
    if (birth) {
      auto* md = m->mutable_metadata();
      md->set_content_type("text/plain");
      md->set_size(64);
      md->set_description("sensor reading");
      auto* props = m->mutable_properties();
      props->add_keys("engUnit");
      auto* unit = props->add_values();
      unit->set_type(12);
      unit->set_is_null(false);
      unit->set_string_value("degC");
      props->add_keys("scale");
      auto* scale = props->add_values();
      scale->set_type(10);
      scale->set_is_null(false);
      scale->set_double_value(0.1);
    }
    set_value(m, c.values[i]);
  }
  p->set_seq(seq);
  pb::Bytes bytes(p->ByteSizeLong());
  p->SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

void count_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs/payload"] = benchmark::Counter(
      static_cast<double>(radaz_ivozo::test_support::allocations() - before) / static_cast<double>(state.iterations()));
}

void run_ours(benchmark::State& state, bool birth) {
  pb::Payload payload;
  std::uint64_t ts = kStart;
  std::uint8_t seq = 0;
  std::vector<char> block(1 << 16);
  fill_ours(payload, birth, ts, seq);
  if (pb::encode(payload) != protobuf_payload(block, birth, ts, seq)) {
    state.SkipWithError("the two sides encode different bytes");
    return;
  }
  std::size_t bytes = 0;
  const std::size_t before = radaz_ivozo::test_support::allocations();
  for (auto _ : state) {
    fill_ours(payload, birth, ts++, seq++);
    pb::Bytes out = pb::encode(payload);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void run_protobuf(benchmark::State& state, bool birth, bool own_block = true) {
  std::vector<char> block(own_block ? 1 << 16 : 0);
  std::uint64_t ts = kStart;
  std::uint8_t seq = 0;
  std::size_t bytes = 0;
  const std::size_t before = radaz_ivozo::test_support::allocations();
  for (auto _ : state) {
    pb::Bytes out = protobuf_payload(block, birth, ts++, seq++);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DataPayload_GenericEncoder(benchmark::State& state) { run_ours(state, false); }
void BM_DataPayload_Protobuf(benchmark::State& state) { run_protobuf(state, false); }
void BM_BirthPayload_Ours(benchmark::State& state) { run_ours(state, true); }
void BM_BirthPayload_Protobuf(benchmark::State& state) { run_protobuf(state, true); }
void BM_DataPayload_ProtobufHeapArena(benchmark::State& state) { run_protobuf(state, false, false); }
void BM_BirthPayload_ProtobufHeapArena(benchmark::State& state) { run_protobuf(state, true, false); }

fs::ValueSchema fixed_value(const Metric::Value& v, std::uint32_t datatype) {
  const auto number = [](auto x) {
    using T = decltype(x);
    return fs::ValueSchema{fj::NumberSchema<T>{typename fj::NumberSchema<T>::Fixed{x}}};
  };
  switch (datatype) {
    case 1: return number(static_cast<std::int8_t>(std::get<Metric::kInt>(v)));
    case 3: return number(static_cast<std::int32_t>(std::get<Metric::kInt>(v)));
    case 4: return number(static_cast<std::int64_t>(std::get<Metric::kLong>(v)));
    case 7: return number(static_cast<std::uint32_t>(std::get<Metric::kLong>(v)));
    case 8: return number(std::get<Metric::kLong>(v));
    case 9: return number(std::get<Metric::kFloat>(v));
    case 10: return number(std::get<Metric::kDouble>(v));
    case 11: return fs::ValueSchema{fj::BoolSchema{std::get<Metric::kBoolean>(v)}};
    case 12:
      return fs::ValueSchema{fj::StringSchema{
          fj::StringSchema::Fixed{std::string(std::get<Metric::kString>(v))}}};
    default:  // 13: a datetime that stays put
      return fs::ValueSchema{fj::TimestampSchema(
          fj::TimestampValue(static_cast<std::int64_t>(std::get<Metric::kLong>(v))),
          fj::TimestampInterval{fj::TimestampInterval::Unit::None, 0})};
  }
}

// Payload timestamps kStart, kStart + 1, ...: what the libprotobuf side counts itself.
std::shared_ptr<const fj::TimestampSchema> payload_timestamps() {
  return std::make_shared<const fj::TimestampSchema>(
      fj::TimestampValue(static_cast<std::int64_t>(kStart)),
      fj::TimestampInterval{fj::TimestampInterval::Unit::None, 1});
}

void run_faker(benchmark::State& state, fs::NodeDeviceFaker device) {
  if (!device.data_payload()) {
    state.SkipWithError("data payload failed");
    return;
  }
  std::size_t bytes = 0;
  const std::size_t before = radaz_ivozo::test_support::allocations();
  for (auto _ : state) {
    auto out = device.data_payload();
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The data path of a device whose generators give the values of content().
void BM_DataPayload_Ours(benchmark::State& state) {
  const Content& c = content();
  fs::MetricList metrics;
  for (std::size_t i = 0; i < kMetrics; ++i) {
    fs::MetricSchema m;
    m.name = c.names[i];
    m.value = fixed_value(c.values[i], c.datatypes[i]);
    metrics.push_back(std::move(m));
  }
  auto device = fs::NodeDeviceFaker::new_device(
      "G", payload_timestamps(), "N", "D", std::make_shared<const fs::MetricList>(std::move(metrics)));
  std::vector<char> block(1 << 16);
  auto first = device.data_payload();
  if (!first || *first != protobuf_payload(block, false, kStart, 0)) {
    state.SkipWithError("the two sides encode different bytes");
    return;
  }
  run_faker(state, std::move(device));
}

// The generators of the random benchmarks: per metric (i % 10) a range, a boolean, samples
// or a datetime, in the kinds of content().
struct RandomGenerators {
  fj::NumberSchema<std::int8_t> int8{fj::NumberRangeSchema<std::int8_t>{-100, 100}};
  fj::NumberSchema<std::int32_t> int32{fj::NumberRangeSchema<std::int32_t>{0, 1000000}};
  fj::NumberSchema<std::int64_t> int64{fj::NumberRangeSchema<std::int64_t>{-1000, 1000}};
  fj::NumberSchema<std::uint32_t> uint32{fj::NumberRangeSchema<std::uint32_t>{0, 4000000000u}};
  fj::NumberSchema<std::uint64_t> uint64{fj::NumberRangeSchema<std::uint64_t>{0, std::uint64_t{1} << 40}};
  fj::NumberSchema<float> float32{fj::NumberRangeSchema<float>{20.0f, 80.0f}};
  fj::NumberSchema<double> float64{fj::NumberRangeSchema<double>{900.0, 1100.0}};
  fj::BoolSchema boolean{};
  fj::StringSchema samples{fj::StringSchema::Samples{{"running", "stopped", "idle"}}};

  fs::ValueSchema schema(std::size_t i) const {
    const auto copy = [](const auto& g) { return fs::ValueSchema{g}; };
    switch (i % 10) {
      case 0: return copy(int8);
      case 1: return copy(int32);
      case 2: return copy(int64);
      case 3: return copy(uint32);
      case 4: return copy(uint64);
      case 5: return copy(float32);
      case 6: return copy(float64);
      case 7: return copy(boolean);
      case 8: return fs::ValueSchema{fj::StringSchema{samples}};
      default: return fs::ValueSchema{datetime()};
    }
  }
  static fj::TimestampSchema datetime() {
    return fj::TimestampSchema(fj::TimestampValue(std::int64_t{0}),
                               fj::TimestampInterval{fj::TimestampInterval::Unit::None, 1000});
  }
};

// The whole hot path of a device: payload timestamp, 20 freshly generated values of mixed
// kinds, aliases, sequence number, encoding.
void BM_DataPayload_Faker(benchmark::State& state) {
  const RandomGenerators g;
  fs::MetricList metrics;
  for (std::size_t i = 0; i < kMetrics; ++i) {
    fs::MetricSchema m;
    m.name = content().names[i];
    m.value = g.schema(i);
    metrics.push_back(std::move(m));
  }
  run_faker(state, fs::NodeDeviceFaker::new_device(
                       "G", payload_timestamps(), "N", "D",
                       std::make_shared<const fs::MetricList>(std::move(metrics))));
}

// BM_DataPayload_Faker's work on libprotobuf's side: the payload timestamp and the 20 values
// drawn by the same generators, set on the messages, serialised.
void BM_DataPayload_ProtobufRandom(benchmark::State& state) {
  const RandomGenerators g;
  const auto timestamps = payload_timestamps();
  std::vector<fj::TimestampSchema> datetimes;
  for (std::size_t i = 9; i < kMetrics; i += 10) datetimes.push_back(RandomGenerators::datetime());
  std::vector<char> block(1 << 16);
  std::string text;
  std::uint8_t seq = 0;
  std::size_t bytes = 0;
  const std::size_t before = radaz_ivozo::test_support::allocations();
  for (auto _ : state) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block.data();
    options.initial_block_size = block.size();
    google::protobuf::Arena arena(options);
    auto* p = google::protobuf::Arena::CreateMessage<Proto>(&arena);
    const auto ts = static_cast<std::uint64_t>(*timestamps->next_value());
    p->set_timestamp(ts);
    p->mutable_metrics()->Reserve(kMetrics);
    for (std::size_t i = 0; i < kMetrics; ++i) {
      Proto::Metric* m = p->add_metrics();
      m->set_alias(i);
      m->set_timestamp(ts);
      m->set_datatype(content().datatypes[i]);
      m->set_is_null(false);
      switch (i % 10) {
        case 0: m->set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(g.int8.rand_value()))); break;
        case 1: m->set_int_value(static_cast<std::uint32_t>(g.int32.rand_value())); break;
        case 2: m->set_long_value(static_cast<std::uint64_t>(g.int64.rand_value())); break;
        case 3: m->set_long_value(g.uint32.rand_value()); break;
        case 4: m->set_long_value(g.uint64.rand_value()); break;
        case 5: m->set_float_value(g.float32.rand_value()); break;
        case 6: m->set_double_value(g.float64.rand_value()); break;
        case 7: m->set_boolean_value(g.boolean.rand_value()); break;
        case 8:
          text.clear();
          (void)g.samples.append_value(text);
          m->set_string_value(text);
          break;
        default: m->set_long_value(static_cast<std::uint64_t>(*datetimes[i / 10].next_value())); break;
      }
    }
    p->set_seq(seq++);
    pb::Bytes out(p->ByteSizeLong());
    p->SerializeWithCachedSizesToArray(out.data());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  count_allocations(state, before);
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_DataPayload_Ours);
BENCHMARK(BM_DataPayload_Protobuf);
BENCHMARK(BM_BirthPayload_Ours);
BENCHMARK(BM_BirthPayload_Protobuf);
BENCHMARK(BM_DataPayload_ProtobufHeapArena);
BENCHMARK(BM_BirthPayload_ProtobufHeapArena);
BENCHMARK(BM_DataPayload_Faker);
BENCHMARK(BM_DataPayload_ProtobufRandom);
BENCHMARK(BM_DataPayload_GenericEncoder);

}  // namespace

BENCHMARK_MAIN();
