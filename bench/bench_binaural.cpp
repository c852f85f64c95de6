// Binaural renderer: one 512-frame block of 16 objects through a room with
// 4 allpasses and 8 taps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vellmix_core.h"

namespace {

std::vector<double> random_values(std::mt19937_64& rng, std::size_t n, double scale) {
  std::uniform_real_distribution<double> d(-scale, scale);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

void BM_BinauralBlock16Objects(benchmark::State& state) {
  std::mt19937_64 rng(7);
  vell_binaural_renderer* h = vell_binaural_renderer_create();

  // Timing does not depend on the coefficients, only on the table sizes;
  // the synthesis list is about as long as a two-part fold of 77 bands.
  const std::uint32_t entry_count = 160;
  std::vector<std::int16_t> entries;
  std::uniform_int_distribution<int> src(0, 76), dst(0, 63), part(0, 1);
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    entries.insert(entries.end(), {static_cast<std::int16_t>(src(rng)),
                                   static_cast<std::int16_t>(part(rng)),
                                   static_cast<std::int16_t>(dst(rng)),
                                   static_cast<std::int16_t>(part(rng))});
  }
  const auto analysis = random_values(rng, 640, 0.1);
  const auto hybrid = random_values(rng, 2496, 0.1);
  const auto weights = random_values(rng, entry_count, 1.0);
  const auto matrix = random_values(rng, 32768, 0.1);
  const auto window = random_values(rng, 2560, 0.1);
  vell_binaural_renderer_configure_kernels(h, analysis.data(), hybrid.data(), entries.data(),
                                           weights.data(), entry_count, matrix.data(),
                                           window.data());

  const std::uint32_t allpass_delays[4] = {3, 5, 7, 11};
  const double allpass_coefficients[4] = {0.6, -0.5, 0.4, -0.3};
  const std::uint32_t room_delays[4] = {17, 23, 29, 37};
  // Scaled Hadamard feedback: lossy and stable.
  const double f = 0.45;
  const double feedback[16] = {f, f, f, f, f, -f, f, -f, f, f, -f, -f, f, -f, -f, f};
  const auto line_gains = random_values(rng, 512, 0.7);
  const auto late_gains = random_values(rng, 256, 1.0);
  const auto ear_gains = random_values(rng, 1024, 0.5);
  const std::uint32_t tap_delays[8] = {0, 2, 3, 5, 8, 11, 13, 16};
  const auto tap_gains = random_values(rng, 8 * 128, 0.5);
  const auto tap_matrices = random_values(rng, 8 * 16, 0.5);
  vell_binaural_renderer_configure_room(h, 64, 4, allpass_delays, allpass_coefficients,
                                        room_delays, feedback, 9, line_gains.data(),
                                        late_gains.data(), ear_gains.data(), 8, tap_delays,
                                        tap_gains.data(), tap_matrices.data());

  const auto objects = random_values(rng, 16 * 512, 0.5);
  const auto ear_weights = random_values(rng, 2 * 16 * 2 * 77, 1.0);
  const auto sends = random_values(rng, 16, 0.3);
  std::vector<double> out(2 * 512);
  for (auto _ : state) {
    int rc = vell_binaural_renderer_process(h, objects.data(), ear_weights.data(), sends.data(),
                                            1.0, out.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  const double blocks = static_cast<double>(state.iterations());
  // Seconds of 48 kHz audio rendered per second of wall time.
  state.counters["realtime_factor"] =
      benchmark::Counter(blocks * 512.0 / 48000.0, benchmark::Counter::kIsRate);
  vell_binaural_renderer_destroy(h);
}

}  // namespace

BENCHMARK(BM_BinauralBlock16Objects)->UseRealTime();
