// Cost of one generated value, per kind: the inner loop of every payload.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "fake_json/schema.hpp"
#include "lib/random.hpp"

namespace {

using namespace radaz_ivozo;
using namespace radaz_ivozo::fake_json;

// Draws from a 0 to 100 range in each of the ten numeric types registered below, so the cost can
// be compared across widths and between integers and floating point.
template <class T>
void BM_NumberRange(benchmark::State& state) {
  const NumberSchema<T> schema{NumberRangeSchema<T>{T(0), T(100)}};
  // DoNotOptimize on each drawn value keeps the draw from being removed as unused; the schema is
  // built once, outside the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(schema.rand_value());
}
BENCHMARK(BM_NumberRange<std::int8_t>);
BENCHMARK(BM_NumberRange<std::int16_t>);
BENCHMARK(BM_NumberRange<std::int32_t>);
BENCHMARK(BM_NumberRange<std::int64_t>);
BENCHMARK(BM_NumberRange<std::uint8_t>);
BENCHMARK(BM_NumberRange<std::uint16_t>);
BENCHMARK(BM_NumberRange<std::uint32_t>);
BENCHMARK(BM_NumberRange<std::uint64_t>);
BENCHMARK(BM_NumberRange<float>);
BENCHMARK(BM_NumberRange<double>);

template <class T>
void BM_NumberFullRange(benchmark::State& state) {
  // A default-constructed NumberRangeSchema, measured for three types only, against the 0 to 100
  // range above.
  const NumberSchema<T> schema{NumberRangeSchema<T>{}};
  for (auto _ : state) benchmark::DoNotOptimize(schema.rand_value());
}
BENCHMARK(BM_NumberFullRange<std::uint8_t>);
BENCHMARK(BM_NumberFullRange<std::int64_t>);
BENCHMARK(BM_NumberFullRange<std::uint64_t>);

void BM_NumberFixed(benchmark::State& state) {
  const NumberSchema<double> schema{NumberSchema<double>::Fixed{1.5}};
  for (auto _ : state) benchmark::DoNotOptimize(schema.rand_value());
}
BENCHMARK(BM_NumberFixed);

void BM_Bool(benchmark::State& state) {
  const BoolSchema schema{};
  for (auto _ : state) benchmark::DoNotOptimize(schema.rand_value());
}
BENCHMARK(BM_Bool);

// Shared by the string benchmarks: out is reserved once and cleared each iteration, so
// append_value writes into the same buffer, and DoNotOptimize on out.data() keeps the written
// characters observable.
void append_loop(benchmark::State& state, const StringSchema& schema) {
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(schema.append_value(out));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_StringFixedAppend(benchmark::State& state) {
  append_loop(state, {StringSchema::Fixed{"degC"}});
}
BENCHMARK(BM_StringFixedAppend);

void BM_StringSamplesAppend(benchmark::State& state) {
  append_loop(state, {StringSchema::Samples{{"on", "off", "fault"}}});
}
BENCHMARK(BM_StringSamplesAppend);

void BM_StringRandom10Append(benchmark::State& state) {
  append_loop(state, {StringSchema::Random{std::nullopt, {NumberSchema<std::uint64_t>::Fixed{10}}}});
}
BENCHMARK(BM_StringRandom10Append);

void BM_StringCharset16Append(benchmark::State& state) {
  append_loop(state, {StringSchema::Random{"ABCDEF0123456789",
                                           {NumberSchema<std::uint64_t>::Fixed{16}}}});
}
BENCHMARK(BM_StringCharset16Append);

// The same random schema as BM_StringRandom10Append, but through rand_value, which returns a value
// instead of appending to a reused buffer.
void BM_StringRandom10RandValue(benchmark::State& state) {
  const StringSchema schema{
      StringSchema::Random{std::nullopt, {NumberSchema<std::uint64_t>::Fixed{10}}}};
  for (auto _ : state) benchmark::DoNotOptimize(schema.rand_value());
}
BENCHMARK(BM_StringRandom10RandValue);

void BM_GenerateRandomString10(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(generate_random_string(10));
}
BENCHMARK(BM_GenerateRandomString10);

void BM_TimestampNext(benchmark::State& state) {
  // Static, so the two threads of the Threads(2) run call next_value on one shared schema rather
  // than on one each.
  static const TimestampSchema schema(std::nullopt, {TimestampInterval::Unit::None, 1000});
  for (auto _ : state) benchmark::DoNotOptimize(schema.next_value());
}
BENCHMARK(BM_TimestampNext);
BENCHMARK(BM_TimestampNext)->Threads(2);

// The random source alone, for reference.
void BM_RandomU64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(random_u64());
}
BENCHMARK(BM_RandomU64);

template <int Rounds>
void BM_ChaChaBlocks(benchmark::State& state) {
  chacha::Input input{};
  std::uint32_t out[chacha::kWords];
  for (auto _ : state) {
    chacha::blocks<Rounds>(input, out);
    benchmark::DoNotOptimize(out);
    // Word 12 of the ChaCha state is its block counter; moving it on by kLanes after each call
    // gives every call different input.
    input[12] += chacha::kLanes;
  }
  // Bytes per iteration are sizeof out, kWords 32-bit words, so throughput is reported in output
  // bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof out));
}
// Eight, twelve and twenty rounds, the round counts ChaCha is commonly used with.
BENCHMARK(BM_ChaChaBlocks<8>);
BENCHMARK(BM_ChaChaBlocks<12>);
BENCHMARK(BM_ChaChaBlocks<20>);

}  // namespace

BENCHMARK_MAIN();
