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

// Path building alone: all 16 sources moved smoothly, seven paths each,
// with no render between (the placement share of the moving scene).
void BM_SofaPlace16Sources(benchmark::State& state) {
  vell_bench::SofaScene s;
  s.render(512);
  double turn = 0.0;
  for (auto _ : state) {
    turn += 0.01;
    s.place(turn, 1);
    benchmark::ClobberMemory();
  }
  state.counters["sources_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 16.0, benchmark::Counter::kIsRate);
}

// A host switching between two heads whose ear delays differ (the second
// reaches 1000 samples): each switch is a field configuration, sources set
// again, then one 512-frame call. The time is the switch's cost mostly.
void BM_SofaSwitchFieldsEveryCall(benchmark::State& state) {
  vell_bench::SofaScene s;
  vell::host::KernelSet ks;
  if (!vell::host::build_kernel_set(&ks)) {
    state.SkipWithError("no kernel set");
    return;
  }
  const vell::host::SphericalHeadField near = vell::host::spherical_head(ks.band_frequencies);
  double far_limits[4];
  for (int i = 0; i < 4; ++i) far_limits[i] = i % 2 ? 1000.0 : near.limits[i];
  bool far = false;
  for (auto _ : state) {
    far = !far;
    vell_sofa_binaural_configure_field(s.h, near.coefficients.data(), near.delays.data(),
                                       far ? far_limits : near.limits, ks.band_frequencies.data(),
                                       1.0);
    s.place(0.0, 0);
    const int n = s.render(512);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  report(state, 512.0);
}

}  // namespace

BENCHMARK(BM_SofaSwitchFieldsEveryCall)->UseRealTime();
BENCHMARK(BM_Sofa16SourcesReflectionsLate)->UseRealTime();
BENCHMARK(BM_Sofa16SourcesMovingEveryCall)->UseRealTime();
BENCHMARK(BM_SofaPlace16Sources)->UseRealTime();
