// What counting a published message costs the message path, with counting off (a run
// without --stats or --metrics-listen) and on, from one thread and from two at once (each
// thread writes its own block, so two threads must cost what one does). Compare with the
// few microseconds of building and queueing the payload itself (bench_payload).

#include <benchmark/benchmark.h>

#include "stats/counters.hpp"

namespace {

using radaz_ivozo::stats::Message;

void BM_PublishedCountingOff(benchmark::State& state) {
  for (auto _ : state) radaz_ivozo::stats::published(Message::DDATA, 20, 537);
}
BENCHMARK(BM_PublishedCountingOff);

void BM_PublishedCountingOn(benchmark::State& state) {
  radaz_ivozo::stats::enable();
  for (auto _ : state) radaz_ivozo::stats::published(Message::DDATA, 20, 537);
}
BENCHMARK(BM_PublishedCountingOn)->Threads(1)->Threads(2);

// A reader's sum over every thread's block, as a stats line or a scrape makes it.
void BM_Totals(benchmark::State& state) {
  radaz_ivozo::stats::enable();
  radaz_ivozo::stats::published(Message::DDATA, 20, 537);
  for (auto _ : state) benchmark::DoNotOptimize(radaz_ivozo::stats::totals());
}
BENCHMARK(BM_Totals);

}  // namespace

BENCHMARK_MAIN();
