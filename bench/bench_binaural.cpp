// Binaural renderer: one 512-frame block of 16 objects through a room with
// 4 allpasses and 8 taps (the workload bench/compare times too).
#include <benchmark/benchmark.h>

#include "scenes.h"

namespace {

void BM_BinauralBlock16Objects(benchmark::State& state) {
  vell_bench::BinauralScene s;
  for (auto _ : state) {
    int rc = s.render();
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  const double blocks = static_cast<double>(state.iterations());
  // Seconds of 48 kHz audio rendered per second of wall time.
  state.counters["realtime_factor"] =
      benchmark::Counter(blocks * 512.0 / 48000.0, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_BinauralBlock16Objects)->UseRealTime();
