// SOFA binaural renderer: 16 sources with reflections and late
// reverberation in 512-frame calls, field from a spherical-head model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "vellmix_host/spherical_head.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_core.h"

namespace {

struct Scene {
  vell_sofa_binaural* h = nullptr;
  std::vector<double> input = std::vector<double>(512 * 16);
  std::vector<double> output = std::vector<double>(512 * 2);

  Scene() {
    h = vell_sofa_binaural_create();
    vell::host::KernelSet ks;
    if (h == nullptr || !vell::host::build_kernel_set(&ks)) return;
    vell_sofa_binaural_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                         ks.entries.data(), ks.weights.data(), ks.entry_count,
                                         ks.synthesis_matrix.data(), ks.synthesis_window.data());
    const vell::host::SphericalHeadField field = vell::host::spherical_head(ks.band_frequencies);
    vell_sofa_binaural_configure_field(h, field.coefficients.data(), field.delays.data(),
                                       field.limits, ks.band_frequencies.data(), 1.0);
    const double size[3] = {5.0, 4.0, 3.0}, listener[3] = {2.5, 1.8, 1.2};
    const double walls[6] = {0.7, 0.7, 0.6, 0.6, 0.5, 0.8};
    const uint32_t lines[4] = {1601, 1867, 2053, 2251}, allpasses[2] = {225, 341};
    const double line_gains[4] = {0.82, 0.8, 0.78, 0.76}, allpass_gains[2] = {0.5, 0.5};
    vell_sofa_binaural_configure_room(h, size, listener, walls, lines, line_gains, 343.3, 0.3,
                                      0.22, allpasses, allpass_gains, 1, 1);
    place(0.0, 0);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    for (double& v : input) v = u(rng);
  }
  ~Scene() { vell_sofa_binaural_destroy(h); }

  void place(double turn, uint32_t smooth) {
    for (uint32_t j = 0; j < 16; ++j) {
      const double az = 2.0 * M_PI * j / 16.0 + turn;
      const double p[3] = {1.5 * std::sin(az), 1.5 * std::cos(az), 0.05 * j - 0.4};
      vell_sofa_binaural_set_source(h, j, p, 1, 0.5, 1, 0, smooth);
    }
  }
};

void report(benchmark::State& state, double frames_per_iteration) {
  // Seconds of 48 kHz audio rendered per second of wall time.
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * frames_per_iteration / 48000.0,
      benchmark::Counter::kIsRate);
}

void BM_Sofa16SourcesReflectionsLate(benchmark::State& state) {
  Scene s;
  for (auto _ : state) {
    const int n = vell_sofa_binaural_process(s.h, s.input.data(), 512, s.output.data(), 1.0);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  report(state, 512.0);
}

// The same with every source moved smoothly before every call, so path
// building and crossfades are always running.
void BM_Sofa16SourcesMovingEveryCall(benchmark::State& state) {
  Scene s;
  double turn = 0.0;
  for (auto _ : state) {
    turn += 0.01;
    s.place(turn, 1);
    const int n = vell_sofa_binaural_process(s.h, s.input.data(), 512, s.output.data(), 1.0);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  report(state, 512.0);
}

}  // namespace

BENCHMARK(BM_Sofa16SourcesReflectionsLate)->UseRealTime();
BENCHMARK(BM_Sofa16SourcesMovingEveryCall)->UseRealTime();
