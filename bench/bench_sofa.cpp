// SOFA binaural renderer: 16 sources with reflections and late
// reverberation in 512-frame calls, field from a spherical-head model (the
// workload bench/compare times too).
#include <benchmark/benchmark.h>

#include "scenes.h"

namespace {

void report(benchmark::State& state, double frames_per_iteration) {
  // Seconds of 48 kHz audio rendered per second of wall time.
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * frames_per_iteration / 48000.0,
      benchmark::Counter::kIsRate);
}

void BM_Sofa16SourcesReflectionsLate(benchmark::State& state) {
  vell_bench::SofaScene s;
  for (auto _ : state) {
    const int n = s.render(512);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  report(state, 512.0);
}

// The same with every source moved smoothly before every call, so path
// building and crossfades are always running.
void BM_Sofa16SourcesMovingEveryCall(benchmark::State& state) {
  vell_bench::SofaScene s;
  double turn = 0.0;
  for (auto _ : state) {
    turn += 0.01;
    s.place(turn, 1);
    const int n = s.render(512);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  report(state, 512.0);
}

}  // namespace

BENCHMARK(BM_Sofa16SourcesReflectionsLate)->UseRealTime();
BENCHMARK(BM_Sofa16SourcesMovingEveryCall)->UseRealTime();
