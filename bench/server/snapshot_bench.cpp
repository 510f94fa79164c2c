// Building the state snapshot of a large hub: 1000 documents of 5 pages,
// 80 jobs, 400 log lines.

#include <benchmark/benchmark.h>

#include "fixture.h"

static benchhub::Hub& bigHub() {
  static benchhub::Hub hub(1000, 5, 80);
  return hub;
}

static void BM_BuildStateBytes(benchmark::State& state) {
  auto& hub = bigHub();
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = hub.srv->buildStateBytes();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildStateBytes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
