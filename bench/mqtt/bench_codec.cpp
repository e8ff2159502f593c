// The MQTT codec's hot paths on their own, with no socket: a node's QoS 0 PUBLISH as the
// writer appends it to a batch, and as the reader turns one from the server into a value.
// Under callgrind the instruction count per call is the figure that holds on a busy machine:
//   valgrind --tool=callgrind build/bench/bench_mqtt_codec
// and the inclusive cost of each BM_ function divided by its iterations (fixed below).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "mqtt/packets.hpp"

namespace {

using namespace radaz_ivozo::mqtt;

constexpr std::int64_t kIterations = 200'000;
const std::string kTopic = "spBv1.0/bench/DDATA/node0/device0";
const Bytes kPayload(200, 0x5A);  // a small DDATA payload

void BM_EncodePublish(benchmark::State& state) {
  Bytes out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    encode_publish(kTopic, kPayload, QoS::AtMostOnce, false, false, 0, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecodePublish(benchmark::State& state) {
  Bytes packet;
  encode_publish(kTopic, kPayload, QoS::AtMostOnce, false, false, 0, packet);
  const std::span<const std::uint8_t> whole(packet);
  TopicAliases aliases;
  for (auto _ : state) {
    auto header = read_fixed_header(whole, 1 << 20);
    auto decoded = decode((*header)->first_byte, whole.subspan((*header)->header_size, (*header)->body_size), aliases);
    benchmark::DoNotOptimize(decoded);
  }
}

}  // namespace

BENCHMARK(BM_EncodePublish)->Iterations(kIterations);
BENCHMARK(BM_DecodePublish)->Iterations(kIterations);

BENCHMARK_MAIN();
